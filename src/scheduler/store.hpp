// scheduler.sqlite: the scheduled tasks and their runs, one JSON record per row beside the columns
// that statements select on. The store opens no transaction; callers wrap what must be atomic in
// their own "BEGIN IMMEDIATE".
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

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

// Whether a run of the project (its data's `projectPath`) has status "running".
core::Result<bool> project_has_running_run(core::sqlite::Db& db, std::string_view projectPath);

// The project's runs (matched by the data's `projectPath`) and tasks (by `project`).
core::Status delete_project_runs(core::sqlite::Db& db, std::string_view projectPath);
core::Status delete_project_tasks(core::sqlite::Db& db, std::string_view projectPath);

}  // namespace quelt_lib::scheduler
