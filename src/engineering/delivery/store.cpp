/*
 * Keeps delivery records as JSON text in a SQLite table, one row per task, with the project and
 * request key in columns for lookup. Most functions open the store for themselves, and opening it
 * also creates missing tables, so there is no separate setup step. Stage changes go through
 * save_with_stage, which edits the record in memory and then rewrites its whole JSON; the two
 * public wrappers differ only in when they hand out a new review key.
 */
#include "engineering/delivery/store.hpp"

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "engineering/delivery/groups/validation.hpp"

namespace quelt_lib::engineering::delivery {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Db;
using SqlStep = core::sqlite::Step;

// Run in this order on every open.
constexpr const char* kSchemaBatches[] = {
    "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, project TEXT NOT NULL, request_key TEXT NOT NULL UNIQUE, "
    "data TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS revision_dispatch (project TEXT NOT NULL, card TEXT NOT NULL, task TEXT NOT NULL, "
    "PRIMARY KEY(project,card));",
    "CREATE TABLE IF NOT EXISTS delivery_groups (id TEXT PRIMARY KEY, project TEXT NOT NULL, source TEXT NOT NULL, "
    "goal TEXT NOT NULL, base TEXT NOT NULL, mode TEXT NOT NULL, notice TEXT);"
    "CREATE TABLE IF NOT EXISTS delivery_nodes (parent TEXT NOT NULL, position INTEGER NOT NULL, "
    "attempt INTEGER NOT NULL, task TEXT NOT NULL UNIQUE, PRIMARY KEY(parent,position,attempt));"
    "CREATE VIEW IF NOT EXISTS current_delivery_nodes AS "
    "SELECT n.parent,n.position,n.task,t.rowid AS seq,json_extract(t.data,'$.task.stage') AS stage "
    "FROM delivery_nodes n JOIN tasks t ON t.id=n.task "
    "WHERE n.attempt=(SELECT MAX(m.attempt) FROM delivery_nodes m WHERE m.parent=n.parent AND m.position=n.position);",
};

// A null ?1 lists the tasks of every project. Rows whose request key starts with "group:" are left
// out, and the descending rowid puts the newest insertions first.
constexpr const char* kListSql =
    "SELECT data FROM tasks WHERE (?1 IS NULL OR project=?1) AND request_key NOT LIKE 'group:%' ORDER BY rowid DESC";

// Reads the rows of `project`'s listing until `limit` records were read.
core::Result<std::vector<Record>> read_listing(const std::optional<std::string>& project, size_t limit) {
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<core::sqlite::Stmt> stmt = db->prepare(kListSql);
  QUELT_RETURN_IF_ERROR(stmt);
  if (project) stmt->bind(1, *project);
  else stmt->bind_null(1);
  // Room for every row before the first: growing by doubling moved each record again and touched
  // fresh pages at each step. The table's row count bounds a whole listing and is cheap to count.
  size_t room = limit;
  // SIZE_MAX stands for no limit and cannot be reserved, so the row count takes its place. It also
  // counts other projects and grouped tasks, which makes it an upper bound for the listing.
  if (limit == SIZE_MAX) {
    core::Result<core::sqlite::Stmt> count = db->prepare("SELECT count(*) FROM tasks");
    QUELT_RETURN_IF_ERROR(count);
    // An aggregate without GROUP BY yields exactly one row, so only an error has to be checked
    // here, not Done.
    core::Result<SqlStep> counted = count->step();
    QUELT_RETURN_IF_ERROR(counted);
    room = static_cast<size_t>(count->column_int(0));
  }
  std::vector<Record> records;
  records.reserve(room);
  while (records.size() < limit) {
    core::Result<SqlStep> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == SqlStep::Done) break;
    // One record that cannot be read fails the whole listing instead of being skipped.
    core::Result<Record> record = deserialize_delivery_record(stmt->column_text(0));
    QUELT_RETURN_IF_ERROR(record);
    records.push_back(std::move(*record));
  }
  return records;
}

// Grouped and scheduled tasks keep their present review key even when newKey is set. The record is
// changed before the write, so after a failed write the caller holds a stage that the store does
// not have.
core::Status save_with_stage(Record& record, std::string_view stage, std::string detail, bool newKey) {
  if (newKey && !record.group_id && !record.task.scheduled) record.review_key = new_review_key();
  record.task.stage = std::string(stage);
  record.task.detail = std::move(detail);
  return write_delivery_record(record);
}

}  // namespace

core::Result<Db> open_delivery_store(const fs::path& folder) {
  // The first batch goes in with the open itself, so the loop below starts at 1. The statements
  // all use IF NOT EXISTS, so repeating them on an existing store changes nothing.
  core::Result<Db> db = Db::open_with_schema(folder / kDeliveryStoreFile, kSchemaBatches[0],
                                             Db::Options::writable(kDeliveryBusyTimeoutMs));
  if (!db) return db;
  for (size_t i = 1; i < std::size(kSchemaBatches); ++i) {
    QUELT_TRY(db->exec(kSchemaBatches[i]));
  }
  return db;
}

core::Result<Db> open_app_delivery_store() { return open_delivery_store(core::app_data_dir()); }

core::Result<std::vector<Record>> list_delivery_tasks(const std::optional<std::string>& project) {
  return read_listing(project, SIZE_MAX);
}

core::Result<std::vector<Task>> recent_delivery_tasks(const std::string& project) {
  // The limit applies after the project filter, so these are the project's own five newest, or
  // fewer if it has fewer.
  core::Result<std::vector<Record>> records = read_listing(project, 5);
  QUELT_RETURN_IF_ERROR(records);
  std::vector<Task> tasks;
  for (Record& r : *records) tasks.push_back(std::move(r.task));
  return tasks;
}

core::Result<Record> load_delivery_task(const std::string& taskId) {
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  return groups::read_delivery_task(*db, taskId);
}

// Works on the caller's connection, so inside a transaction it also sees rows not yet committed.
// request_key is unique, so one step is enough, and a missing key comes back as the
// kNoSuchRequestKey error and not as empty text.
core::Result<std::string> find_delivery_by_request_key(Db& db, const std::string& key) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("SELECT data FROM tasks WHERE request_key=?1");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, key);
  core::Result<SqlStep> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  if (*step == SqlStep::Done) return core::fail(kNoSuchRequestKey);
  return stmt->column_text(0);
}

core::Result<std::string> delivery_request_key(const std::string& taskId) {
  core::Result<Db> db = open_app_delivery_store();
  if (!db) return core::fail(db.error());
  core::Result<core::sqlite::Stmt> stmt = db->prepare("SELECT request_key FROM tasks WHERE id=?1");
  if (!stmt) return core::fail(stmt.error());
  stmt->bind(1, taskId);
  core::Result<SqlStep> step = stmt->step();
  if (!step) return core::fail(step.error());
  if (*step == SqlStep::Done) return core::fail(kNoSuchRequestKey);
  return stmt->column_text(0);
}

// Updates an existing row and does not insert one, so the task must already be in the table. Only
// the JSON is replaced: project and request_key keep the values of the insertion, whatever the
// record says now.
core::Status write_delivery_record(const Record& record) {
  core::Result<std::string> text = serialize_delivery_record(record);
  QUELT_RETURN_IF_ERROR(text);
  core::Result<Db> db = open_app_delivery_store();
  QUELT_RETURN_IF_ERROR(db);
  core::Result<core::sqlite::Stmt> stmt = db->prepare("UPDATE tasks SET data=?1 WHERE id=?2");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, *text).bind(2, record.task.id);
  return stmt->run();
}

std::string new_review_key() { return "rev-" + core::uuid_v4(); }

// Reaching kReady or kCompleted gives an eligible task a new review key, saved in the same write
// as the stage.
core::Status set_task_stage(Record& record, std::string_view stage, std::string detail) {
  return save_with_stage(record, stage, std::move(detail), stage == stage::kReady || stage == stage::kCompleted);
}

// Differs from set_task_stage at kReady alone: the key handed out when the run reached that stage
// is kept, so finishing does not replace it. kCompleted still gets a new one.
core::Status finish_delivery_task(Record& record, std::string_view stage, std::string detail) {
  return save_with_stage(record, stage, std::move(detail), stage == stage::kCompleted);
}

}  // namespace quelt_lib::engineering::delivery
