// The writer's side of a project's code-index database: opening it, its schema at version 5, the
// counts and the parse-issue rows. Readers open it with open_index_db_readonly (index_rpc.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index {

inline constexpr int kIndexSchemaVersion = 5;
inline constexpr const char* kFtsCreateFailed = "创建 FTS5 表失败（SQLite 未启用 FTS5？）: ";

// Parent folders created, WAL, synchronous NORMAL, foreign keys on, 5 s busy timeout, schema at
// version 5. The connection belongs to one thread.
core::Result<core::sqlite::Db> open_index_db(const std::filesystem::path& path);

// The full-text table's definition under `name` (a forced scan builds a new one beside it).
inline constexpr const char* kFtsRebuildTable = "fts_rebuild";
std::string fts_create_sql(std::string_view name);

// Any other version (a new file reads 0) drops every index table first, so the next scan rebuilds.
// Beside the seven named indexes of the readers, idx_inherits_file serves the cascade of a deleted
// file: without it each deletion reads the whole inherits table, and a forced scan is quadratic.
core::Status create_index_schema(core::sqlite::Db& db);

// The index's own tables and indexes (no full-text table) in `db`, as the schema defines them: a
// scan fills a copy of them beside the index and moves the rows over as they are.
core::Status create_index_row_tables(core::sqlite::Db& db);
// The tables a copy of the row tables moves over, parents first.
inline constexpr const char* kIndexRowTables[] = {"files", "symbols", "imports", "inherits", "definition_counts"};

struct IndexCounts {
  uint64_t files = 0;
  uint64_t definitions = 0;
};
// A count whose query fails is 0. The writer keeps each file's number of definitions in
// `definition_counts` (its rows go with the file's), so the count does not read every symbol.
IndexCounts index_counts(core::sqlite::Db& db);

// The file's one issue, replacing an earlier one. `extension`: lower-cased, without the dot.
core::Status record_parse_issue(core::sqlite::Db& db, std::string_view relPath, std::string_view extension,
                                std::string_view reason);

// The rowid of a file's full-text row for line `line`: each file owns the rowid range of its
// `files` id, so its rows are deleted by range (fts has no index on `file`). A file holds at most
// 2 MiB, so fewer than 2^22 lines.
inline constexpr int kFtsLineBits = 22;
inline int64_t fts_rowid(int64_t fileId, int64_t line) { return (fileId << kFtsLineBits) | line; }

}  // namespace quelt_lib::index
