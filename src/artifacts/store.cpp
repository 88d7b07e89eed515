#include "artifacts/store.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::artifacts {

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::atomic<uint64_t> g_refresh_generation{0};

}  // namespace

core::Result<core::sqlite::Db> open_artifacts_db() {
  const std::filesystem::path dir = core::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  core::sqlite::Db::Options options;
  options.busy_timeout_ms = kBusyTimeoutMs;
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(dir / "artifacts.db", options);
  if (!db) return db;
  if (core::Status s = db->exec(kArtifactsSchema); !s) return core::fail(s.error());
  return db;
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
