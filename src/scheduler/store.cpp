#include "scheduler/store.hpp"

#include <filesystem>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::scheduler {

namespace {

constexpr int kBusyTimeoutMs = 4000;

core::Status run_with_text(core::sqlite::Db& db, std::string_view sql, std::string_view text) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  if (!stmt) return core::fail(stmt.error());
  stmt->bind(1, text);
  return stmt->run();
}

}  // namespace

core::Result<core::sqlite::Db> open_scheduler_store() {
  const std::filesystem::path dir = core::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  core::sqlite::Db::Options options;
  options.busy_timeout_ms = kBusyTimeoutMs;
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(dir / "scheduler.sqlite", options);
  if (!db) return db;
  if (core::Status s = db->exec(kSchedulerSchema); !s) return core::fail(s.error());
  return db;
}

core::Result<bool> project_has_running_run(core::sqlite::Db& db, std::string_view projectPath) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE status='running' AND json_extract(data,'$.projectPath')=?1)");
  if (!stmt) return core::fail(stmt.error());
  stmt->bind(1, projectPath);
  core::Result<core::sqlite::Step> step = stmt->step();
  if (!step) return core::fail(step.error());
  return *step == core::sqlite::Step::Row && stmt->column_int(0) != 0;
}

core::Status delete_project_runs(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM runs WHERE json_extract(data,'$.projectPath')=?", projectPath);
}

core::Status delete_project_tasks(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM tasks WHERE project=?", projectPath);
}

}  // namespace quelt_lib::scheduler
