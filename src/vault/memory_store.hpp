// The engineering memory in vault.db: confirmed lessons and pending candidates per memory key (the
// main work tree of a project), and the record of memory keys removed while the process runs, so
// that a writer that started before a removal cannot bring the memory back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault {

// `memory_removals` is TEMP: it lives as long as the connection, which lives as long as the
// process, like the removal counter it records.
inline constexpr const char* kMemoryTables =
    "CREATE TABLE IF NOT EXISTS engineering_lessons ("
    "project TEXT NOT NULL, lesson TEXT NOT NULL, saved_ms INTEGER NOT NULL,"
    " PRIMARY KEY (project, lesson));"
    "CREATE TABLE IF NOT EXISTS engineering_candidates ("
    "project TEXT NOT NULL, id TEXT NOT NULL, source TEXT NOT NULL, lesson TEXT NOT NULL,"
    " state TEXT NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY (project, id));"
    "CREATE INDEX IF NOT EXISTS engineering_candidate_lookup"
    " ON engineering_candidates (project, state, lesson);"
    "CREATE TEMP TABLE IF NOT EXISTS memory_removals ("
    "project TEXT PRIMARY KEY, generation INTEGER NOT NULL);";

core::Status create_memory_tables(core::sqlite::Db& db);

// The process-wide memory-removal counter, 0 at start; read it before starting a memory write.
uint64_t memory_removal_generation();

// Forgets the memory key in one transaction of the connection's default kind: takes the next
// removal generation, records it in `memory_removals`, deletes the key's candidates, then its
// lessons. Any failure rolls back and returns SQLite's text. The caller holds the vault's mutex.
core::Status purge_project_memory(core::sqlite::Db& db, std::string_view memoryKey);

inline constexpr const char* kMemoryRemoved = "项目已移除，旧记忆操作失效";

// Refuses a write that started at `removalGeneration` when the memory key was removed after that.
// Run it in the same hold of the vault's mutex as the write it guards: the removal takes that
// mutex too, so none can fall between the check and the write.
core::Status memory_generation_check(core::sqlite::Db& db, std::string_view project, uint64_t removalGeneration);

// One pending candidate, unless the (project, id) row exists already or `requiredId` names a row
// that does not. Locks the vault's mutex; kVaultUnavailable without a connection.
core::Status insert_engineering_candidate(VaultConnection& vault, uint64_t removalGeneration, std::string_view project,
                                          std::string_view id, std::string_view source, std::string_view lesson,
                                          const std::optional<std::string>& requiredId);

// The lessons in one deferred transaction, in order; the number of rows newly stored (a lesson
// already stored, or repeated, counts 0). Locks the vault's mutex.
core::Result<int64_t> insert_engineering_lessons(VaultConnection& vault, uint64_t removalGeneration,
                                                 std::string_view project, const std::vector<std::string>& lessons);

// COMMIT; when it fails and the connection is still inside the transaction, ROLLBACK.
core::Status commit_or_roll_back(core::sqlite::Db& db);
// ROLLBACK when the connection is inside a transaction (SQLite may have ended it on an error).
void roll_back_if_open(core::sqlite::Db& db);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
int64_t memory_now_ms();

}  // namespace quelt_lib::vault
