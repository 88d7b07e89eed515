// One list of the background work of every registered project: the delivery tasks the user or a
// scheduled run started (not canceled ones, not group nodes) and one entry per task group,
// each in the task view's shape. Only reads.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "engineering/delivery/records.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::review {

using engineering::delivery::Record;
using engineering::delivery::Task;

inline constexpr const char* kInboxGroupsSql =
    "SELECT g.id,g.project,g.goal,g.mode,group_concat(n.stage)\n"
    "        FROM delivery_groups g JOIN current_delivery_nodes n ON g.id=n.parent\n"
    "        GROUP BY g.id ORDER BY g.rowid DESC";

// One group entry from a row of kInboxGroupsSql.
Task inbox_group_rows(const core::sqlite::Stmt& row);
// The kept task entries (without verification, review and implementation), then the groups.
std::vector<Task> inbox_task_items(std::vector<Record> records, std::vector<Task> groupEntries);
// Whether the entry belongs to a registered project; its path becomes the registered spelling.
bool keep_registered_project(const Config& config, Task& entry);

core::Result<std::vector<Task>> inbox_tasks(AppState& state);

}  // namespace quelt_lib::review
