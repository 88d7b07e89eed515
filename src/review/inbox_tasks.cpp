/*
 * Gathers delivery tasks and task groups into one list and keeps those whose project is
 * registered. Records and group rows are read from the delivery store in turn, both are brought
 * into the Task shape, and the groups are appended after the tasks. Filtering against the
 * configuration comes last, so the config lock is not held while the database is read. If the
 * records can't be loaded, a second pass logs the culprit and the caller still gets the first
 * error.
 */
#include "review/inbox_tasks.hpp"

#include <mutex>
#include <string>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "engineering/delivery/groups/store.hpp"
#include "engineering/delivery/store.hpp"

namespace quelt_lib::review {

namespace delivery = engineering::delivery;
namespace sqlite = core::sqlite;

namespace {

// The listing's error names no row: find the first record that does not read and say which.
void report_unreadable_record() {
  // Best effort: any failure in here returns silently, since inbox_tasks already holds the error
  // it will report.
  core::Result<sqlite::Db> db = delivery::open_app_delivery_store();
  if (!db) return;
  core::Result<sqlite::Stmt> stmt =
      db->prepare("SELECT id,data FROM tasks WHERE request_key NOT LIKE 'group:%' ORDER BY rowid DESC");
  if (!stmt) return;
  while (true) {
    core::Result<sqlite::Step> step = stmt->step();
    if (!step || *step == sqlite::Step::Done) return;
    if (!delivery::deserialize_delivery_record(stmt->column_text(1))) {
      core::log_line("收件箱任务记录无法读取：%s", stmt->column_text(0).c_str());
      return;
    }
  }
}

// group_concat's default separator; stages hold no comma.
std::vector<std::string_view> split_commas(std::string_view joined) {
  // "a,b" gives two parts and an empty string gives one empty part. At the last part comma is
  // npos, and substr cuts the oversized length at the end of the text. The parts are views, so the
  // joined string must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = joined.find(',', start);
    parts.push_back(joined.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

Task inbox_group_rows(const sqlite::Stmt& row) {
  Task entry;
  entry.id = "group:" + row.column_text(0);
  entry.projectPath = row.column_text(1);
  entry.goal = row.column_text(2);
  const std::string mode = row.column_text(3);
  // Held in a named local because the stages point into it; splitting the temporary directly would
  // leave them dangling.
  const std::string joined = row.column_text(4);
  std::vector<std::string_view> stages = split_commas(joined);
  entry.stage = delivery::groups::group_display_state(mode, stages);
  bool active = false;
  for (std::string_view s : stages) active = active || delivery::is_active_stage(s);
  entry.groupActive = active;
  return entry;
}

std::vector<Task> inbox_task_items(std::vector<Record> records, std::vector<Task> groupEntries) {
  std::vector<Task> items;
  items.reserve(records.size() + groupEntries.size());
  for (Record& record : records) {
    Task& task = record.task;
    // A scheduled run's task is listed too: it may sit paused awaiting the user like any other.
    if (task.stage == delivery::stage::kCanceled) continue;
    task.verification.reset();
    task.review.reset();
    task.implementation.reset();
    items.push_back(std::move(task));
  }
  // Groups keep their query order but follow all the tasks, so the list as a whole is not sorted
  // by age.
  for (Task& group : groupEntries) items.push_back(std::move(group));
  return items;
}

bool keep_registered_project(const Config& config, Task& entry) {
  // Compares normalized keys, so two spellings of a path with the same key match. The first
  // matching project wins, and an entry without a match is left unchanged.
  const std::string key = core::path_key(entry.projectPath);
  for (const ProjectEntry& project : config.projects) {
    if (core::path_key(project.path) == key) {
      entry.projectPath = project.path;
      return true;
    }
  }
  return false;
}

core::Result<std::vector<Task>> inbox_tasks(AppState& state) {
  core::Result<std::vector<Record>> records = delivery::list_delivery_tasks(std::nullopt);
  if (!records) {
    report_unreadable_record();
    return core::fail(records.error());
  }
  core::Result<sqlite::Db> db = delivery::open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  // The inner join yields no row for a group without current nodes, so such a group does not
  // appear.
  core::Result<sqlite::Stmt> stmt = db->prepare(kInboxGroupsSql);
  QUELT_RETURN_IF_ERROR(stmt);
  std::vector<Task> groups;
  while (true) {
    core::Result<sqlite::Step> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == sqlite::Step::Done) break;
    groups.push_back(inbox_group_rows(*stmt));
  }
  std::vector<Task> items = inbox_task_items(std::move(*records), std::move(groups));
  std::vector<Task> kept;
  kept.reserve(items.size());
  // Guards config.projects for the whole filtering loop and is released on return.
  std::lock_guard lock(state.config.mu);
  for (Task& entry : items) {
    if (keep_registered_project(state.config.value, entry)) kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace quelt_lib::review
