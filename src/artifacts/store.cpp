#include "artifacts/store.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::artifacts {

namespace {

std::atomic<uint64_t> g_refresh_generation{0};

}  // namespace

core::Result<core::sqlite::Db> open_artifacts_db() {
  return core::sqlite::Db::open_with_schema(core::app_data_dir() / "artifacts.db", kArtifactsSchema,
                                           core::sqlite::Db::Options::writable());
}

uint64_t advance_refresh_generation() { return g_refresh_generation.fetch_add(1) + 1; }

uint64_t current_refresh_generation() { return g_refresh_generation.load(); }

core::Status delete_project_artifacts(core::sqlite::Db& db, std::string_view project) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("DELETE FROM files WHERE project=?");
  if (!stmt) return core::fail(stmt.error());
  stmt->bind(1, project);
  return stmt->run();
}

}  // namespace quelt_lib::artifacts
