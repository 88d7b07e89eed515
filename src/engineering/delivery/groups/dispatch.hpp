// Starts the group nodes whose turn has come, over all groups of all projects, keeping at most two
// group nodes active at once.
#pragma once

#include <functional>

#include "core/result.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr int kMaxActiveGroupNodes = 2;
inline constexpr const char* kPreparingWorktree = "正在准备独立工作树";

inline constexpr const char* kCountActiveGroupNodesSql =
    "SELECT COUNT(*) FROM current_delivery_nodes\n"
    "        WHERE stage IN ('queued','coding','reviewing','verifying','committing')";

// The oldest waiting attempt of a running group whose every dependency is ready.
inline constexpr const char* kPickGroupNodeSql =
    "SELECT t.data FROM delivery_groups g\n"
    "        JOIN current_delivery_nodes n ON n.parent=g.id JOIN tasks t ON t.id=n.task\n"
    "        WHERE g.mode='running' AND n.stage='waiting'\n"
    "        AND NOT EXISTS (SELECT 1 FROM json_each(t.data,'$.dag.dependencies') dep\n"
    "          LEFT JOIN current_delivery_nodes prior ON prior.parent=n.parent AND prior.position=dep.value\n"
    "          WHERE prior.stage IS NOT 'ready')\n"
    "        ORDER BY n.seq LIMIT 1";

// Runs after every group start and control action and after every group node finishes. Uses the
// application registry's Delivery and AppState.
core::Status dispatch_group_nodes();

// For the finaliser after a group node ends: a busy database must not leave the group stalled
// with nobody left to dispatch it, so a failed pass is tried again after a short, growing pause
// (never once the application quits). Answers the last failure.
core::Status dispatch_group_nodes_retrying();

// How a chosen node is started; start_background_delivery unless a test replaces it. An empty
// function restores the default.
using GroupNodeStarter = std::function<core::Result<Task>(Record)>;
void set_group_node_starter(GroupNodeStarter starter);

}  // namespace quelt_lib::engineering::delivery
