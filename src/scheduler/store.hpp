// scheduler.sqlite: the scheduled tasks and their runs, one JSON record per row beside the columns
// that statements select on. The store opens no transaction; callers wrap what must be atomic in
// their own "BEGIN IMMEDIATE".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "scheduler/records.hpp"

namespace quelt_lib::scheduler {

// Run on every open. The claim key is unique, so a slot is never run or skipped twice, and
// `one_active` allows one running or pending run per task.
inline constexpr const char* kSchedulerSchema =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY, project TEXT NOT NULL, due INTEGER, data TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS due_tasks ON tasks(due);\n"
    "CREATE TABLE IF NOT EXISTS runs(id TEXT PRIMARY KEY, task TEXT NOT NULL, claim TEXT UNIQUE NOT NULL, status TEXT NOT NULL, data TEXT NOT NULL);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active ON runs(task) WHERE status IN ('running','pending');";

// <app data>/scheduler.sqlite, the folder and file created when missing, busy timeout 4000 ms,
// the schema ensured. Errors: the OS error text for the folder, else SQLite's.
core::Result<core::sqlite::Db> open_scheduler_store();

inline constexpr const char* kTaskDeleted = "任务已删除";
inline constexpr const char* kRunMissing = "运行记录不存在";

// Every read of stored rows takes column 0 of each row as a record, in statement order; the first
// row that cannot be read fails the whole read with the reader's text (and one standard-error line
// naming that row's id, so that the broken row can be found).
core::Result<ScheduledTask> load_scheduled_task(core::sqlite::Db& db, std::string_view id);
core::Result<ScheduledRun> load_run(core::sqlite::Db& db, std::string_view id);
core::Result<std::vector<ScheduledRun>> query_runs(core::sqlite::Db& db, std::string_view statement);
core::Result<std::vector<ScheduledTask>> query_tasks(core::sqlite::Db& db, std::string_view statement);
// The statement's one "?" bound to `text`.
core::Result<std::vector<ScheduledRun>> query_runs_with(core::sqlite::Db& db, std::string_view statement,
                                                         std::string_view text);

// The row of `due`: NULL when paused, else the earlier of nextAt and retryAt that is present.
std::optional<int64_t> task_due(const ScheduledTask& task);
// Inserts or replaces the task's row with its derived due time; the task itself is stored as given.
core::Status upsert_scheduled_task(core::sqlite::Db& db, const ScheduledTask& task);

// Whether the task has a "running" or "pending" run.
core::Result<bool> has_active_run(core::sqlite::Db& db, std::string_view taskId);
// Rewrites the run's status and data; a run without a row changes nothing and succeeds.
core::Status update_run(core::sqlite::Db& db, const ScheduledRun& run);
// A run with the text of the row it was read from.
struct StoredRun {
  ScheduledRun run;
  std::string data;
};
core::Result<std::vector<StoredRun>> query_stored_runs(core::sqlite::Db& db, std::string_view statement);
// update_run only while the row still holds `readData`; true when it was written.
core::Result<bool> update_run_if_unchanged(core::sqlite::Db& db, const ScheduledRun& run, std::string_view readData);
// Sets status, detail and finishedAt (now_ms()), then update_run. `run` is updated in place.
core::Status finish_run(core::sqlite::Db& db, ScheduledRun& run, std::string_view status, std::string_view detail);

// After a failed run of the task's current version, with retries on and the task not paused: a
// retry 30 s, then 60 s, after `now`; after the third failure of a slot, none.
core::Status schedule_retry(core::sqlite::Db& db, const ScheduledRun& run, int64_t now);
// After a run of the current version that succeeded or became pending: no retry in progress.
core::Status clear_retry(core::sqlite::Db& db, const ScheduledRun& run);

// Wall clock, ms since the Unix epoch.
int64_t now_ms();

// Whether a run of the project (its data's `projectPath`) has status "running".
core::Result<bool> project_has_running_run(core::sqlite::Db& db, std::string_view projectPath);

// The project's runs (matched by the data's `projectPath`) and tasks (by `project`).
core::Status delete_project_runs(core::sqlite::Db& db, std::string_view projectPath);
core::Status delete_project_tasks(core::sqlite::Db& db, std::string_view projectPath);

}  // namespace quelt_lib::scheduler
