// The engineering memory in vault.db: confirmed lessons and pending candidates per memory key (the
// main work tree of a project), and the record of memory keys removed while the process runs, so
// that a writer that started before a removal cannot bring the memory back.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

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

}  // namespace quelt_lib::vault
