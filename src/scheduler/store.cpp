/*
 * Keeps scheduled tasks and their runs in SQLite as JSON text, with a few values copied into
 * columns that SQL can filter on. Record reads go through read_rows, which steps a prepared
 * statement and hands column 0 to a parser. Task writes go through upsert_scheduled_task, which
 * derives `due` afresh, and run updates write the status column together with the JSON so the two
 * agree. The retry functions load a task, change it and write it back, so they rely on the
 * caller's transaction to keep other writers out in between.
 */
#include "scheduler/store.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace quelt_lib::scheduler {

namespace {

core::Status run_with_text(core::sqlite::Db& db, std::string_view sql, std::string_view text) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, text);
  return stmt->run();
}

constexpr const char* kNotText = "data 列不是文本";

// Names the row behind an unreadable `data` on standard error: the reader's text alone says where
// in the JSON it broke, not which of many rows it was.
void report_unreadable_row(core::sqlite::Db& db, std::string_view table, const core::sqlite::Stmt& row,
                           const std::string& error) {
  // Text can be found again by equality; for any other type the lookup settles for a row whose
  // data is not text.
  const bool text = row.column_type(0) == core::sqlite::ColumnType::Text;
  const std::string sql = "SELECT id FROM " + std::string(table) +
                          (text ? " WHERE data=? LIMIT 1" : " WHERE typeof(data)<>'text' LIMIT 1");
  // The placeholder stays when the lookup fails or finds nothing, so the line is still logged and
  // the caller still returns the original error.
  std::string id = "?";
  if (core::Result<core::sqlite::Stmt> find = db.prepare(sql)) {
    if (text) find->bind(1, row.column_text(0));
    core::Result<core::sqlite::Step> step = find->step();
    if (step && *step == core::sqlite::Step::Row) id = find->column_text(0);
  }
  core::log_line("定时任务数据库中 %s 表的记录 %s 无法读取：%s", std::string(table).c_str(), id.c_str(), error.c_str());
}

// Steps through the statement, reading column 0 of every row with `parse`.
template <class T>
core::Result<std::vector<T>> read_rows(core::sqlite::Db& db, std::string_view table, core::sqlite::Stmt& stmt,
                                       core::Result<T> (*parse)(std::string_view)) {
  std::vector<T> out;
  for (;;) {
    core::Result<core::sqlite::Step> step = stmt.step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == core::sqlite::Step::Done) return out;
    // SQLite column types are only affinities, so a TEXT column can still hold a blob; the type is
    // checked before the value is read as text.
    if (stmt.column_type(0) != core::sqlite::ColumnType::Text) {
      report_unreadable_row(db, table, stmt, kNotText);
      return core::fail(kNotText);
    }
    core::Result<T> record = parse(stmt.column_text(0));
    if (!record) {
      // The statement must still stand on the bad row here, because the report reads column 0 from
      // it again.
      report_unreadable_row(db, table, stmt, record.error());
      return core::fail(record.error());
    }
    out.push_back(std::move(*record));
  }
}

// The callers select by primary key, so there is at most one row; `missing` is the error text when
// there is none.
template <class T>
core::Result<T> load_one(core::sqlite::Db& db, std::string_view table, std::string_view sql, std::string_view id,
                         core::Result<T> (*parse)(std::string_view), const char* missing) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, id);
  core::Result<std::vector<T>> rows = read_rows(db, table, *stmt, parse);
  QUELT_RETURN_IF_ERROR(rows);
  if (rows->empty()) return core::fail(missing);
  return std::move(rows->back());
}

// Clamps instead of overflowing. A sum overflows only when both operands have the same sign, so
// the sign of b tells which limit was passed: the maximum minus 10, plus 30000, gives the maximum.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

core::Result<ScheduledTask> load_scheduled_task(core::sqlite::Db& db, std::string_view id) {
  return load_one(db, "tasks", "SELECT data FROM tasks WHERE id=?", id, parse_scheduled_task, kTaskDeleted);
}

core::Result<ScheduledRun> load_run(core::sqlite::Db& db, std::string_view id) {
  return load_one(db, "runs", "SELECT data FROM runs WHERE id=?", id, parse_scheduled_run, kRunMissing);
}

core::Result<std::vector<ScheduledRun>> query_runs(core::sqlite::Db& db, std::string_view statement) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(statement);
  QUELT_RETURN_IF_ERROR(stmt);
  return read_rows(db, "runs", *stmt, parse_scheduled_run);
}

core::Result<std::vector<StoredRun>> query_stored_runs(core::sqlite::Db& db, std::string_view statement) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(statement);
  QUELT_RETURN_IF_ERROR(stmt);
  // T is named explicitly because it cannot be deduced from a lambda; having no captures, the
  // lambda converts to the function pointer.
  return read_rows<StoredRun>(db, "runs", *stmt, [](std::string_view text) -> core::Result<StoredRun> {
    core::Result<ScheduledRun> run = parse_scheduled_run(text);
    QUELT_RETURN_IF_ERROR(run);
    // Keeps the text exactly as read, since update_run_if_unchanged compares it with the column
    // and a re-serialized record could differ in spacing or key order.
    return StoredRun{std::move(*run), std::string(text)};
  });
}

core::Result<std::vector<ScheduledTask>> query_tasks(core::sqlite::Db& db, std::string_view statement) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(statement);
  QUELT_RETURN_IF_ERROR(stmt);
  return read_rows(db, "tasks", *stmt, parse_scheduled_task);
}

core::Result<std::vector<ScheduledRun>> query_runs_with(core::sqlite::Db& db, std::string_view statement,
                                                         std::string_view text) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(statement);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, text);
  return read_rows(db, "runs", *stmt, parse_scheduled_run);
}

std::optional<int64_t> task_due(const ScheduledTask& task) {
  // A NULL `due` never satisfies the tick's "due<=?", which is what keeps a paused task from being
  // picked up.
  if (task.paused) return std::nullopt;
  // With nextAt 1000 and retryAt 400 the result is 400, so a retry need not wait for the next
  // slot.
  if (task.nextAt && task.retryAt) return std::min(*task.nextAt, *task.retryAt);
  return task.nextAt ? task.nextAt : task.retryAt;
}

// The VALUES list names no columns, so its order must follow the table: id, project, due, data.
core::Status upsert_scheduled_task(core::sqlite::Db& db, const ScheduledTask& task) {
  // Cached: the tick writes every due task back inside its write lock.
  core::Result<core::sqlite::CachedStmt> stmt =
      db.cached("INSERT INTO tasks VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET project=?2,due=?3,data=?4");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, task.id).bind(2, task.projectPath);
  // NULL is bound explicitly so that no due time from an earlier use of the cached statement can
  // remain.
  if (const std::optional<int64_t> due = task_due(task)) (*stmt)->bind(3, *due);
  else (*stmt)->bind_null(3);
  (*stmt)->bind(4, serialize_scheduled_task(task));
  return (*stmt)->run();
}

// The statuses are those of the one_active index, so true means that inserting another running or
// pending run for this task would violate it.
core::Result<bool> has_active_run(core::sqlite::Db& db, std::string_view taskId) {
  core::Result<core::sqlite::CachedStmt> stmt =
      db.cached("SELECT EXISTS(SELECT 1 FROM runs WHERE task=? AND status IN ('running','pending'))");
  QUELT_RETURN_IF_ERROR(stmt);
  (*stmt)->bind(1, taskId);
  core::Result<core::sqlite::Step> step = (*stmt)->step();
  QUELT_RETURN_IF_ERROR(step);
  return *step == core::sqlite::Step::Row && (*stmt)->column_int(0) != 0;
}

core::Status update_run(core::sqlite::Db& db, const ScheduledRun& run) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("UPDATE runs SET status=?1,data=?2 WHERE id=?3");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, run.status).bind(2, serialize_scheduled_run(run)).bind(3, run.id);
  return stmt->run();
}

// An optimistic write: if another writer changed the data since it was read, the WHERE clause
// matches nothing and that writer's version stands.
core::Result<bool> update_run_if_unchanged(core::sqlite::Db& db, const ScheduledRun& run, std::string_view readData) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("UPDATE runs SET status=?1,data=?2 WHERE id=?3 AND data=?4");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, run.status).bind(2, serialize_scheduled_run(run)).bind(3, run.id).bind(4, readData);
  QUELT_TRY(stmt->run());
  // SQLite counts matched rows even if their values stay the same, so false means the row is gone
  // or its data differs.
  return db.changes() > 0;
}

// The run is changed in memory before the write, so after an error it is ahead of its row.
core::Status finish_run(core::sqlite::Db& db, ScheduledRun& run, std::string_view status, std::string_view detail) {
  run.status = status;
  run.detail = detail;
  run.finishedAt = now_ms();
  return update_run(db, run);
}

core::Status schedule_retry(core::sqlite::Db& db, const ScheduledRun& run, int64_t now) {
  // If the task was deleted while its run was going, this returns the kTaskDeleted error.
  core::Result<ScheduledTask> task = load_scheduled_task(db, run.taskId);
  QUELT_RETURN_IF_ERROR(task);
  // A different version means the task was saved again since this run was created, so its retry
  // state is left alone.
  if (!task->retryOnFailure || task->paused || task->version != run.version) return {};
  constexpr uint64_t kMaxRetries = 2;
  const uint64_t count = task->retryCount;  // a stored count may be any u32
  // Count 0 becomes 1 with a delay of 30000 << 0 = 30000 ms; count 1 becomes 2 with 60000 ms; from
  // 2 on, only retryAt is cleared. The bound also keeps the shift below small.
  if (count < kMaxRetries) {
    task->retryCount = static_cast<uint32_t>(count + 1);
    // The tick builds the retry's claim key from this slot and retryCount, so each attempt at a
    // slot gets its own key.
    task->retrySlot = run.scheduledAt;
    task->retryAt = saturating_add(now, int64_t{30000} << count);
  } else {
    task->retryAt.reset();
  }
  return upsert_scheduled_task(db, *task);
}

core::Status clear_retry(core::sqlite::Db& db, const ScheduledRun& run) {
  core::Result<ScheduledTask> task = load_scheduled_task(db, run.taskId);
  QUELT_RETURN_IF_ERROR(task);
  if (task->version != run.version) return {};
  task->retryCount = 0;
  task->retryAt.reset();
  task->retrySlot.reset();
  // The upsert derives `due` again, so it falls back to nextAt once retryAt is gone.
  return upsert_scheduled_task(db, *task);
}

int64_t now_ms() { return static_cast<int64_t>(core::now_ms()); }

core::Result<core::sqlite::Db> open_scheduler_store() {
  return core::sqlite::Db::open_with_schema(core::app_data_dir() / "scheduler.sqlite", kSchedulerSchema,
                                           core::sqlite::Db::Options::writable(core::sqlite::kShortBusyTimeoutMs));
}

// The runs table has no project column, so the path comes from the JSON and must match exactly; a
// record without one yields NULL and is not matched.
core::Result<bool> project_has_running_run(core::sqlite::Db& db, std::string_view projectPath) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE status='running' AND json_extract(data,'$.projectPath')=?1)");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, projectPath);
  core::Result<core::sqlite::Step> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  return *step == core::sqlite::Step::Row && stmt->column_int(0) != 0;
}

// Deletes runs whatever their status, including running ones.
core::Status delete_project_runs(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM runs WHERE json_extract(data,'$.projectPath')=?", projectPath);
}

// The schema has no foreign key between the tables, so the tasks' runs stay until they are deleted
// separately.
core::Status delete_project_tasks(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM tasks WHERE project=?", projectPath);
}

}  // namespace quelt_lib::scheduler
