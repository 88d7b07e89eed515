/*
 * Stores engineering candidates and lessons by project, and refuses inserts that carry a
 * generation older than the project's last purge. A purge takes the next number from a
 * process-wide counter and records it in the same transaction as its deletes. Both inserts compare
 * the generation they are given with that record before writing, and hold the vault's mutex
 * throughout. The functions that take a bare connection lock nothing themselves.
 */
#include "vault/memory_store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace quelt_lib::vault {

namespace {

std::atomic<uint64_t> g_removal_generation{0};

core::Status run_bound(core::sqlite::Db& db, std::string_view sql, std::string_view key) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, key);
  return stmt->run();
}

// Needs an open transaction, so that the mark and both deletes take effect together or not at all.
// The counter is not part of it: after a rollback the number stays used, but no mark refuses older
// writers.
core::Status purge_in_transaction(core::sqlite::Db& db, std::string_view memoryKey) {
  // fetch_add returns the value before the addition, so the +1 gives this purge its own number,
  // even beside a concurrent one.
  const uint64_t generation = g_removal_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  core::Result<core::sqlite::Stmt> mark =
      db.prepare("INSERT OR REPLACE INTO memory_removals(project,generation) VALUES(?1,?2)");
  QUELT_RETURN_IF_ERROR(mark);
  mark->bind(1, memoryKey).bind(2, static_cast<int64_t>(generation));
  if (core::Status s = mark->run(); !s) return s;
  if (core::Status s = run_bound(db, "DELETE FROM engineering_candidates WHERE project=?1", memoryKey); !s) return s;
  return run_bound(db, "DELETE FROM engineering_lessons WHERE project=?1", memoryKey);
}

}  // namespace

core::Status create_memory_tables(core::sqlite::Db& db) { return db.exec(kMemoryTables); }

uint64_t memory_removal_generation() { return g_removal_generation.load(std::memory_order_acquire); }

core::Status purge_project_memory(core::sqlite::Db& db, std::string_view memoryKey) {
  // Inside a transaction that is already open BEGIN fails, and returning here leaves that outer
  // transaction as it was.
  if (core::Status s = db.exec("BEGIN"); !s) return s;
  core::Status s = purge_in_transaction(db, memoryKey);
  if (s) s = db.exec("COMMIT");
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open, which
  // would make the connection's next BEGIN fail. `s` keeps the first error.
  if (!s) roll_back_if_open(db);
  return s;
}

// Autocommit is 0 exactly while a transaction is open. The result of ROLLBACK is dropped, so
// callers report the error that brought them here.
void roll_back_if_open(core::sqlite::Db& db) {
  // SQLite may already have ended the transaction on some errors; ROLLBACK only an open one.
  if (sqlite3_get_autocommit(db.raw()) == 0) (void)db.exec("ROLLBACK");
}

core::Status commit_or_roll_back(core::sqlite::Db& db) {
  core::Status s = db.exec("COMMIT");
  if (!s) roll_back_if_open(db);
  return s;
}

// A clock set before 1970 gives 0 rather than a negative time.
int64_t memory_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// The comparison is strict: after a purge marked 5, a writer holding 4 is refused and one holding
// 5 passes. A project without a mark passes too.
core::Status memory_generation_check(core::sqlite::Db& db, std::string_view project, uint64_t removalGeneration) {
  core::Result<core::sqlite::Stmt> stmt =
      db.prepare("SELECT EXISTS(SELECT 1 FROM memory_removals WHERE project=?1 AND generation>?2)");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, project).bind(2, static_cast<int64_t>(removalGeneration));
  core::Result<core::sqlite::Step> step = stmt->step();
  QUELT_RETURN_IF_ERROR(step);
  if (*step == core::sqlite::Step::Row && stmt->column_int(0) != 0) return core::fail(kMemoryRemoved);
  return {};
}

// Success does not mean that a row was added: a conflicting row is ignored, and a `requiredId`
// that names no candidate of the same project makes the SELECT yield nothing. Without
// `requiredId`, ?6 is NULL and the condition holds.
core::Status insert_engineering_candidate(VaultConnection& vault, uint64_t removalGeneration, std::string_view project,
                                          std::string_view id, std::string_view source, std::string_view lesson,
                                          const std::optional<std::string>& requiredId) {
  std::lock_guard lock(vault.mu);
  if (!vault.db) return core::fail(kVaultUnavailable);
  core::sqlite::Db& db = *vault.db;
  if (core::Status s = memory_generation_check(db, project, removalGeneration); !s) return s;
  const int64_t created = memory_now_ms();
  core::Result<core::sqlite::Stmt> stmt = db.prepare(
      "INSERT OR IGNORE INTO engineering_candidates(project,id,source,lesson,state,created_ms)\n"
      "             SELECT ?1,?2,?3,?4,'pending',?5 WHERE ?6 IS NULL OR EXISTS\n"
      "             (SELECT 1 FROM engineering_candidates WHERE project=?1 AND id=?6)");
  QUELT_RETURN_IF_ERROR(stmt);
  stmt->bind(1, project).bind(2, id).bind(3, source).bind(4, lesson).bind(5, created);
  if (requiredId) {
    stmt->bind(6, *requiredId);
  } else {
    stmt->bind_null(6);
  }
  return stmt->run();
}

// Adds the lessons all or none, and returns how many rows were really inserted.
core::Result<int64_t> insert_engineering_lessons(VaultConnection& vault, uint64_t removalGeneration,
                                                 std::string_view project, const std::vector<std::string>& lessons) {
  std::lock_guard lock(vault.mu);
  if (!vault.db) return core::fail(kVaultUnavailable);
  core::sqlite::Db& db = *vault.db;
  QUELT_TRY(memory_generation_check(db, project, removalGeneration));
  // An empty list simply commits and returns 0.
  QUELT_TRY(db.exec("BEGIN DEFERRED"));
  int64_t count = 0;
  for (const std::string& lesson : lessons) {
    core::Result<core::sqlite::Stmt> stmt =
        db.prepare("INSERT OR IGNORE INTO engineering_lessons(project, lesson, saved_ms) VALUES (?1, ?2, ?3)");
    core::Status s = stmt ? stmt->bind(1, project).bind(2, lesson).bind(3, memory_now_ms()).run()
                          : core::Status(core::fail(stmt.error()));
    if (!s) {
      // Also undoes the lessons this call had already inserted.
      roll_back_if_open(db);
      return core::fail(s.error());
    }
    // An ignored lesson changes no row and adds 0, so three lessons with one ignored return 2.
    count += db.changes();
  }
  QUELT_TRY(commit_or_roll_back(db));
  return count;
}

}  // namespace quelt_lib::vault
