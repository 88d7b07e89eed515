#include "vault/memory_store.hpp"

#include <sqlite3.h>

#include <atomic>

namespace quelt_lib::vault {

namespace {

std::atomic<uint64_t> g_removal_generation{0};

core::Status run_bound(core::sqlite::Db& db, std::string_view sql, std::string_view key) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  if (!stmt) return core::fail(stmt.error());
  stmt->bind(1, key);
  return stmt->run();
}

core::Status purge_in_transaction(core::sqlite::Db& db, std::string_view memoryKey) {
  const uint64_t generation = g_removal_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  core::Result<core::sqlite::Stmt> mark =
      db.prepare("INSERT OR REPLACE INTO memory_removals(project,generation) VALUES(?1,?2)");
  if (!mark) return core::fail(mark.error());
  mark->bind(1, memoryKey).bind(2, static_cast<int64_t>(generation));
  if (core::Status s = mark->run(); !s) return s;
  if (core::Status s = run_bound(db, "DELETE FROM engineering_candidates WHERE project=?1", memoryKey); !s) return s;
  return run_bound(db, "DELETE FROM engineering_lessons WHERE project=?1", memoryKey);
}

}  // namespace

core::Status create_memory_tables(core::sqlite::Db& db) { return db.exec(kMemoryTables); }

uint64_t memory_removal_generation() { return g_removal_generation.load(std::memory_order_acquire); }

core::Status purge_project_memory(core::sqlite::Db& db, std::string_view memoryKey) {
  if (core::Status s = db.exec("BEGIN"); !s) return s;
  core::Status s = purge_in_transaction(db, memoryKey);
  if (s) s = db.exec("COMMIT");
  // SQLite may already have ended the transaction on some errors; ROLLBACK only an open one.
  if (!s && sqlite3_get_autocommit(db.raw()) == 0) (void)db.exec("ROLLBACK");
  return s;
}

}  // namespace quelt_lib::vault
