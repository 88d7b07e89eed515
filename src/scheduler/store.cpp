#include "scheduler/store.hpp"

#include <filesystem>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::scheduler {

namespace {

core::Status run_with_text(core::sqlite::Db& db, std::string_view sql, std::string_view text) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, text);
  return stmt->run();
}

}  // namespace

core::Result<core::sqlite::Db> open_scheduler_store() {
  return core::sqlite::Db::open_with_schema(core::app_data_dir() / "scheduler.sqlite", kSchedulerSchema,
                                           core::sqlite::Db::Options::writable(core::sqlite::kShortBusyTimeoutMs));
}

core::Result<bool> project_has_running_run(core::sqlite::Db& db, std::string_view projectPath) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE status='running' AND json_extract(data,'$.projectPath')=?1)");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, projectPath);
  core::Result<core::sqlite::Step> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  return *step == core::sqlite::Step::Row && stmt->column_int(0) != 0;
}

core::Status delete_project_runs(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM runs WHERE json_extract(data,'$.projectPath')=?", projectPath);
}

core::Status delete_project_tasks(core::sqlite::Db& db, std::string_view projectPath) {
  return run_with_text(db, "DELETE FROM tasks WHERE project=?", projectPath);
}

}  // namespace quelt_lib::scheduler
