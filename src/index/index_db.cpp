#include "index/index_db.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <system_error>

#include "core/fs.hpp"

namespace quelt_lib::index {

namespace {

using core::sqlite::Db;

constexpr const char* kDropTables[] = {"definition_counts", "symbols", "imports", "inherits", "fts", "parse_issues", "meta", "files"};

constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  mtime_ms INTEGER NOT NULL,
  lang TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS symbols (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  is_def INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  signature TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS imports (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  module TEXT NOT NULL,
  resolved_file_id INTEGER REFERENCES files(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_symbols_name ON symbols(name);
CREATE INDEX IF NOT EXISTS idx_symbols_file ON symbols(file_id);
CREATE INDEX IF NOT EXISTS idx_symbols_def ON symbols(is_def);
CREATE INDEX IF NOT EXISTS idx_imports_file ON imports(file_id);
CREATE INDEX IF NOT EXISTS idx_imports_resolved ON imports(resolved_file_id);
CREATE TABLE IF NOT EXISTS inherits (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  child TEXT NOT NULL,
  parent TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_inherits_child ON inherits(child);
CREATE INDEX IF NOT EXISTS idx_inherits_parent ON inherits(parent);
CREATE INDEX IF NOT EXISTS idx_inherits_file ON inherits(file_id);
CREATE TABLE IF NOT EXISTS parse_issues (
  rel_path TEXT PRIMARY KEY,
  lang TEXT NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS definition_counts (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  count INTEGER NOT NULL
);
)sql";

// The kept counts, plus a count of the definitions of any file that has none (rows written by
// other means, or an index from before the counts were kept): a lookup per file instead of a
// read of every symbol.
constexpr const char* kCountDefinitions =
    "SELECT (SELECT IFNULL(SUM(count), 0) FROM definition_counts) + (SELECT COUNT(*) FROM files f "
    "CROSS JOIN symbols s ON s.file_id = f.id WHERE +s.is_def = 1 AND NOT EXISTS "
    "(SELECT 1 FROM definition_counts d WHERE d.file_id = f.id))";

std::optional<uint64_t> count(Db& db, const char* sql) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  core::Result<core::sqlite::Step> step = stmt->step();
  if (!step || *step != core::sqlite::Step::Row) return std::nullopt;
  int64_t n = stmt->column_int(0);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

core::Result<Db> open_index_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path().parent_path(), ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // The index holds the project's source text: its folder and files are the user's alone (the
    // journal files take the database's mode).
    if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::os_error_text(errno));
  }
  if (core::Status kept = core::keep_file_private(path, true); !kept) return core::fail(kept.error());
  core::Result<Db> db = Db::open(path, Db::Options::writable(0));
  if (!db) return db;
  // Pages of 16 KiB for a new file (the size is fixed once the file has content): the trigram
  // table is most of an index, and larger pages write it in fewer, fuller pages and WAL frames.
  for (const char* pragma : {"PRAGMA page_size = 16384", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON"}) {
    QUELT_TRY(db->exec(pragma));
  }
  QUELT_TRY(db->exec("PRAGMA busy_timeout = 5000"));
  QUELT_TRY(create_index_schema(*db));
  return db;
}

std::string fts_create_sql(std::string_view name) {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(name) +
         " USING fts5(content, file UNINDEXED, line UNINDEXED, tokenize='trigram');";
}

core::Status create_index_schema(Db& db) {
  core::Result<int> version = db.user_version();
  if (!version || *version != kIndexSchemaVersion) {
    for (const char* table : kDropTables) {
      if (core::Status s = db.exec(std::string("DROP TABLE IF EXISTS ") + table); !s) return s;
    }
  }
  if (core::Status s = create_index_row_tables(db); !s) return s;
  if (core::Status s = db.exec(fts_create_sql("fts")); !s) return core::fail(kFtsCreateFailed + s.error());
  // Rewriting an unchanged version would make every open a write.
  if (version && *version == kIndexSchemaVersion) return {};
  return db.set_user_version(kIndexSchemaVersion);
}

core::Status create_index_row_tables(Db& db) { return db.exec(kCreateTables); }

IndexCounts index_counts(Db& db) {
  // The plain count serves a reader of an index without the kept counts.
  std::optional<uint64_t> definitions = count(db, kCountDefinitions);
  if (!definitions) definitions = count(db, "SELECT COUNT(*) FROM symbols WHERE is_def = 1");
  return IndexCounts{count(db, "SELECT COUNT(*) FROM files").value_or(0), definitions.value_or(0)};
}

core::Status record_parse_issue(Db& db, std::string_view relPath, std::string_view extension, std::string_view reason) {
  core::Result<core::sqlite::Stmt> stmt =
      db.prepare("INSERT OR REPLACE INTO parse_issues (rel_path, lang, reason) VALUES (?1, ?2, ?3)");
  QUELT_RETURN_IF_ERROR(stmt);
  return stmt->bind(1, relPath).bind(2, extension).bind(3, reason).run();
}

}  // namespace quelt_lib::index
