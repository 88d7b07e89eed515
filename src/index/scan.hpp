// The project scan: the project folder walked under its ignore rules, every new or changed source
// file parsed and stored, unreadable ones recorded, gone ones removed, imports resolved. Files are
// parsed on several threads while one writer stores them in walk order on the one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "index/index_db.hpp"
#include "index/tags.hpp"

namespace quelt_lib::index {

inline constexpr uint64_t kIndexFileLimit = 2097152;  // 2 MiB: a larger file is never read whole

inline constexpr const char* kIssueMetadataFailed = "metadata_failed";
inline constexpr const char* kIssueTooLarge = "too_large";
inline constexpr const char* kIssueReadFailed = "read_failed";
inline constexpr const char* kIssueParseFailed = "parse_failed_or_lang_unsupported";

// True when a component of `path` below the project folder is "out", ".git", "dist", "target" or
// "node_modules": a project that itself lives under such a folder is still indexed.
bool skip_index_dir(std::string_view project, std::string_view path);

// `path` without the project folder in front (compared by components; the whole path when it is
// not below it), invalid UTF-8 replaced and "\" turned into "/".
std::string index_rel_path(std::string_view project, std::string_view path);

// One source file read for the index: opened without following a link and without blocking,
// checked on the descriptor to be a regular file, and read to at most `limit` + 1 bytes, so that a
// file that grows or turns into a FIFO after its size was checked can neither balloon nor hang
// the scan. `issue`: kIssueReadFailed, kIssueTooLarge, or nullptr with the bytes.
struct SourceRead {
  const char* issue = nullptr;
  std::string bytes;
  int64_t mtimeMs = 0;
};
SourceRead read_index_source(const std::string& path, uint64_t limit = kIndexFileLimit);

// How a scan writes. `Auto`: a scan that replaces (nearly) every row, forced or into an empty
// index, fills the row tables in a database of its own on a second writer thread while the full-text
// rows go into the index, then moves them over whole; any other scan replaces each file's rows in
// place (`InPlace`). Both give the same rows and ids.
enum class ScanWriter { Auto, InPlace };

// The scratch databases ("<index file>.rows-<pid>-<n>") in `folder` of scans whose process is gone,
// of the index file named `index` or, when it is empty, of every index there. The count removed.
inline constexpr const char kSideDbTag[] = ".rows-";
size_t remove_stale_scan_files(const std::filesystem::path& folder, std::string_view index = {});

// `threads`: parsing threads, 0 for one per core up to 8; any count gives the same rows.
core::Result<IndexCounts> scan_project_files(TagContext& context, const std::string& project, bool force,
                                             unsigned threads = 0, ScanWriter writer = ScanWriter::Auto);

// The changed paths of a watched project: each file re-indexed, each gone file or folder's rows
// removed, in one transaction, then imports resolved again. A path is skipped when it lies outside
// the project or in a skipped folder, is or passes through a symbolic link, is not a source file,
// is larger than the limit or does not parse. nullopt: the project was never scanned, so it is
// not indexed piecemeal and no database is made.
core::Result<std::optional<IndexCounts>> update_project_paths(TagContext& context, const std::string& project,
                                                              const std::vector<std::string>& paths);

// The statements that write one file's rows, prepared once and kept for a whole batch; the caller
// owns the transaction.
class FileIndexWriter {
 public:
  static core::Result<FileIndexWriter> prepare(core::sqlite::Db& db);

  // Replaces the rows of `relPath`; `oldId`: its `files` id when it has a row (looked up when
  // not known).
  core::Status store(std::string_view relPath, int64_t mtimeMs, const ParsedFile& parsed, std::string_view source,
                     std::optional<int64_t> oldId);
  // Removes the file's rows, its full-text lines and its parse issue.
  core::Status remove(std::string_view relPath, int64_t id);
  // The full-text lines and the parse issue of a file whose other rows go by other means.
  core::Status forget(std::string_view relPath, std::optional<int64_t> id);
  // The file's full-text rows, in the rowid range of `id`.
  core::Status insert_lines(std::string_view relPath, int64_t id, std::string_view source);
  core::Status record_issue(std::string_view relPath, std::string_view extension, std::string_view reason);
  core::Result<std::optional<int64_t>> file_id(std::string_view relPath);

  // A scan that replaces most files writes its full-text rows into a new table instead of deleting
  // the old ones (each delete tokenises its line again); `finish_fts_rebuild` copies over the old
  // rows that were not deleted and puts the new table in place of `fts`, so the rows are the same.
  // `create_fts_rebuild` makes the new table (outside the scan's transaction).
  static core::Status create_fts_rebuild(core::sqlite::Db& db);
  core::Status begin_fts_rebuild();
  core::Status copy_kept_lines();
  core::Status finish_fts_rebuild();

 private:
  explicit FileIndexWriter(core::sqlite::Db& db) : db_(&db) {}
  core::Status delete_rows(std::string_view relPath, int64_t id);

  core::sqlite::Db* db_;
  bool rebuilding_ = false;
  bool keptCopied_ = false;
  std::vector<std::pair<int64_t, int64_t>> deletedFts_;  // rowid ranges, while rebuilding
  std::optional<core::sqlite::Stmt> findFile_, deleteFile_, deleteFts_, deleteIssue_, insertFile_, insertSymbol_,
      insertImport_, insertInherit_, insertFts_, recordIssue_, insertDefinitionCount_;
};

// Replaces all rows of one file; the caller owns the transaction.
core::Status store_file_index(core::sqlite::Db& db, std::string_view relPath, int64_t mtimeMs,
                              const ParsedFile& parsed, std::string_view source);

}  // namespace quelt_lib::index
