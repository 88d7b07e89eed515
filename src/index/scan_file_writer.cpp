/*
 * Writes and clears the index rows of one source file at a time, through statements prepared once
 * and run again for each file. A store clears what the path had, inserts the `files` row, and
 * hangs the other rows on the id that insert yields. In a rebuild, new full-text lines go to a
 * second table while deletions are only noted as rowid ranges; the old lines outside those ranges
 * are then copied over and the second table takes the name `fts`. No transaction is opened here,
 * so a failure midway leaves partial rows for the caller to roll back.
 */
#include <string>

#include "core/text.hpp"
#include "index/detail/scan_row_ranges.hpp"
#include "index/index_db.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::Stmt;

// Counted in bytes after trimming: "};" is left out, while a single three-byte UTF-8 character is
// kept.
constexpr size_t kMinFtsLineBytes = 3;

core::Result<Stmt> prepared(Db& db, const char* sql) { return db.prepare(sql); }

constexpr const char* kInsertFts = "INSERT INTO fts (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteFts = "DELETE FROM fts WHERE rowid BETWEEN ?1 AND ?2";

}  // namespace

using detail::copy_outside_ranges;

// The writer keeps a pointer to `db`, which must outlive it. One statement that fails to prepare
// fails the whole call, so the tables must exist beforehand.
core::Result<FileIndexWriter> FileIndexWriter::prepare(Db& db) {
  FileIndexWriter w(db);
  struct Entry {
    std::optional<Stmt>* slot;
    const char* sql;
  };
  for (const Entry& e : {
           Entry{&w.findFile_, "SELECT id FROM files WHERE rel_path = ?1"},
           Entry{&w.deleteFile_, "DELETE FROM files WHERE id = ?1"},
           Entry{&w.deleteFts_, kDeleteFts},
           Entry{&w.deleteIssue_, "DELETE FROM parse_issues WHERE rel_path = ?1"},
           Entry{&w.insertFile_, "INSERT INTO files (rel_path, mtime_ms, lang) VALUES (?1, ?2, ?3)"},
           Entry{&w.insertSymbol_,
                 "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
           Entry{&w.insertImport_, "INSERT INTO imports (file_id, module) VALUES (?1, ?2)"},
           Entry{&w.insertInherit_, "INSERT INTO inherits (file_id, child, parent) VALUES (?1, ?2, ?3)"},
           Entry{&w.insertFts_, kInsertFts},
           Entry{&w.insertDefinitionCount_, "INSERT INTO definition_counts (file_id, count) VALUES (?1, ?2)"},
           Entry{&w.recordIssue_, "INSERT OR REPLACE INTO parse_issues (rel_path, lang, reason) VALUES (?1, ?2, ?3)"},
       }) {
    core::Result<Stmt> stmt = prepared(db, e.sql);
    QUELT_RETURN_IF_ERROR(stmt);
    e.slot->emplace(std::move(*stmt));
  }
  return w;
}

core::Result<std::optional<int64_t>> FileIndexWriter::file_id(std::string_view relPath) {
  findFile_->bind(1, relPath);
  core::Result<Step> step = findFile_->step();
  std::optional<int64_t> id;
  if (step && *step == Step::Row) id = findFile_->column_int(0);
  (void)findFile_->reset();
  // Checked only after the reset, so that a failed step also leaves the statement ready for its
  // next use.
  QUELT_RETURN_IF_ERROR(step);
  return id;
}

core::Status FileIndexWriter::delete_rows(std::string_view relPath, int64_t id) {
  if (core::Status s = deleteFile_->bind(1, id).run(); !s) return s;
  return forget(relPath, id);
}

core::Status FileIndexWriter::forget(std::string_view relPath, std::optional<int64_t> id) {
  if (id) {
    const int64_t first = fts_rowid(*id, 0), last = fts_rowid(*id + 1, 0) - 1;
    if (rebuilding_) {
      deletedFts_.emplace_back(first, last);
    } else if (core::Status s = deleteFts_->bind(1, first).bind(2, last).run(); !s) {
      return s;
    }
  }
  // Runs without an id too: `record_issue` adds no `files` row, so a path can have an issue and no
  // id.
  return deleteIssue_->bind(1, relPath).run();
}

// The scan calls this before its transaction, so a scan that fails later can leave the table
// behind; the drop lets the next one start empty.
core::Status FileIndexWriter::create_fts_rebuild(Db& db) {
  if (core::Status s = db.exec(std::string("DROP TABLE IF EXISTS ") + kFtsRebuildTable); !s) return s;
  return db.exec(fts_create_sql(kFtsRebuildTable));
}

// Needs the table from `create_fts_rebuild`. From here `insert_lines` writes to that table, as
// only the statement behind it changes.
core::Status FileIndexWriter::begin_fts_rebuild() {
  core::Result<Stmt> insert = db_->prepare(std::string("INSERT INTO ") + kFtsRebuildTable +
                                           " (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)");
  QUELT_RETURN_IF_ERROR(insert);
  insertFts_.emplace(std::move(*insert));
  rebuilding_ = true;
  deletedFts_.clear();
  return {};
}

// Every `forget` must come before this, since a range noted later no longer keeps its lines out. A
// new file can reuse a replaced id: if 5 is the highest and goes first, the new row is 5 again,
// and leaving out its range keeps old and new lines from meeting on one rowid. The flag stops
// `finish_fts_rebuild` from copying twice.
core::Status FileIndexWriter::copy_kept_lines() {
  if (!rebuilding_ || keptCopied_) return {};
  const std::string copy = std::string("INSERT INTO ") + kFtsRebuildTable +
                           " (rowid, content, file, line) SELECT rowid, content, file, line FROM fts "
                           "WHERE rowid BETWEEN ?1 AND ?2";
  if (core::Status s = copy_outside_ranges(*db_, copy, deletedFts_); !s) return s;
  keptCopied_ = true;
  return {};
}

core::Status FileIndexWriter::finish_fts_rebuild() {
  // Lets the scan call this whether or not it rebuilds.
  if (!rebuilding_) return {};
  if (core::Status s = copy_kept_lines(); !s) return s;
  if (core::Status s = db_->exec("DROP TABLE fts"); !s) return s;
  if (core::Status s = db_->exec(std::string("ALTER TABLE ") + kFtsRebuildTable + " RENAME TO fts"); !s) return s;
  rebuilding_ = false;
  keptCopied_ = false;
  deletedFts_.clear();
  // `insertFts_` still names the rebuild table, which is gone after the rename, and `deleteFts_`
  // was prepared against the dropped one.
  for (auto [slot, sql] : {std::pair{&insertFts_, kInsertFts}, std::pair{&deleteFts_, kDeleteFts}}) {
    core::Result<Stmt> stmt = db_->prepare(sql);
    QUELT_RETURN_IF_ERROR(stmt);
    slot->emplace(std::move(*stmt));
  }
  return {};
}

core::Status FileIndexWriter::remove(std::string_view relPath, int64_t id) { return delete_rows(relPath, id); }

core::Status FileIndexWriter::record_issue(std::string_view relPath, std::string_view extension,
                                           std::string_view reason) {
  return recordIssue_->bind(1, relPath).bind(2, extension).bind(3, reason).run();
}

// Without `oldId` only the parse issue is cleared and no id is looked up; `store_file_index` does
// that lookup first.
core::Status FileIndexWriter::store(std::string_view relPath, int64_t mtimeMs, const ParsedFile& parsed,
                                    std::string_view source, std::optional<int64_t> oldId) {
  if (oldId) {
    if (core::Status s = delete_rows(relPath, *oldId); !s) return s;
  } else if (core::Status s = forget(relPath, std::nullopt); !s) {
    return s;
  }
  if (core::Status s = insertFile_->bind(1, relPath).bind(2, mtimeMs).bind(3, parsed.lang).run(); !s) return s;
  // Read before the symbol inserts, which would replace it with their own rowids.
  const int64_t id = db_->last_insert_rowid();
  int64_t definitions = 0;
  for (const ParsedSymbol& sym : parsed.symbols) {
    definitions += sym.is_def ? 1 : 0;
    insertSymbol_->bind(1, id).bind(2, sym.name).bind(3, sym.kind).bind(4, sym.is_def ? 1 : 0);
    insertSymbol_->bind(5, static_cast<int64_t>(sym.start_line)).bind(6, static_cast<int64_t>(sym.end_line));
    if (core::Status s = insertSymbol_->bind(7, sym.signature).run(); !s) return s;
  }
  // Written even when the count is 0, so each stored file has a row.
  if (core::Status s = insertDefinitionCount_->bind(1, id).bind(2, definitions).run(); !s) return s;
  for (const std::string& module : parsed.imports) {
    if (core::Status s = insertImport_->bind(1, id).bind(2, module).run(); !s) return s;
  }
  for (const auto& [child, parent] : parsed.inherits) {
    if (core::Status s = insertInherit_->bind(1, id).bind(2, child).bind(3, parent).run(); !s) return s;
  }
  return insert_lines(relPath, id, source);
}

core::Status FileIndexWriter::insert_lines(std::string_view relPath, int64_t id, std::string_view source) {
  int64_t line = 0;
  size_t start = 0;
  while (start < source.size()) {
    size_t nl = source.find('\n', start);
    size_t end = nl == std::string_view::npos ? source.size() : nl;
    std::string_view text = source.substr(start, end - start);
    // Only a "\r" before a newline is cut; one that ends the file stays in the text.
    if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    ++line;
    start = nl == std::string_view::npos ? source.size() : nl + 1;
    // The trim only measures; the line is stored with its indentation.
    if (core::text::trim(text).size() < kMinFtsLineBytes) continue;
    // Both texts outlive the statement's run: no copy per line.
    if (core::Status s =
            insertFts_->bind(1, fts_rowid(id, line)).bind_borrowed(2, text).bind_borrowed(3, relPath).bind(4, line).run();
        !s) {
      return s;
    }
  }
  return {};
}

// Prepares every statement on each call, so a batch is better served by one `FileIndexWriter`.
core::Status store_file_index(Db& db, std::string_view relPath, int64_t mtimeMs, const ParsedFile& parsed,
                              std::string_view source) {
  core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(db);
  QUELT_RETURN_IF_ERROR(writer);
  core::Result<std::optional<int64_t>> old = writer->file_id(relPath);
  QUELT_RETURN_IF_ERROR(old);
  return writer->store(relPath, mtimeMs, parsed, source, *old);
}

}  // namespace quelt_lib::index
