/*
 * Brings an existing index up to date for a list of changed paths. Each path is classed without
 * following links; a path that is gone loses its rows, and a regular file with a known extension
 * is read, parsed and stored again. The row changes share one transaction, and imports are
 * resolved after it is committed. A path that is skipped, or that cannot be read or parsed, keeps
 * the rows it had.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/fs.hpp"
#include "core/ignore_walk.hpp"
#include "core/text.hpp"
#include "index/detail/scan_paths.hpp"
#include "index/index_db.hpp"
#include "index/index_rpc.hpp"
#include "index/languages.hpp"
#include "index/resolve.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::Stmt;

using detail::components_below;

enum class PathKind { Skip, File, Gone };

// What a changed path is, inspected without following links: a path whose existing folders below
// the project include a link or a non-folder is skipped, like one outside the project.
PathKind inspect_changed_path(std::string_view project, std::string_view path, struct stat& st) {
  // The project itself has no components below it and is skipped.
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  if (!below || below->empty()) return PathKind::Skip;
  std::string walked = core::walk_root_text(std::string(project));
  while (walked.size() > 1 && walked.back() == '/') walked.pop_back();
  for (size_t i = 0; i < below->size(); ++i) {
    walked += '/';
    walked += (*below)[i];
    // A missing folder on the way also makes the path gone; other errors, such as denied access,
    // leave its rows alone.
    if (::lstat(walked.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::Gone : PathKind::Skip;
    const bool last = i + 1 == below->size();
    if (S_ISLNK(st.st_mode)) return PathKind::Skip;
    if (!last && !S_ISDIR(st.st_mode)) return PathKind::Skip;
  }
  // st now describes the last component, whose size the caller goes on to test.
  return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Skip;
}

// The path may have been a file or a folder, and the disk can no longer tell, so both are matched:
// rel src takes src and src/a.c, but not src2/a.c.
core::Status remove_gone_rows(Db& db, FileIndexWriter& writer, const std::string& rel) {
  // Compared byte for byte: LIKE would also take "SRC/" for "src/" on a case-sensitive disk.
  const std::string folder = rel + "/";
  core::Result<Stmt> files =
      db.prepare("SELECT id, rel_path FROM files WHERE rel_path = ?1 OR substr(rel_path, 1, length(?2)) = ?2");
  QUELT_RETURN_IF_ERROR(files);
  files->bind(1, rel).bind(2, folder);
  std::vector<std::pair<int64_t, std::string>> gone;
  for (;;) {
    core::Result<Step> step = files->step();
    QUELT_RETURN_IF_ERROR(step);
    if (*step == Step::Done) break;
    gone.emplace_back(files->column_int(0), files->column_text(1));
  }
  // Removal starts only after the query has run to its end, so rows are not deleted under a
  // running SELECT.
  for (const auto& [id, path] : gone) {
    if (core::Status s = writer.remove(path, id); !s) return s;
  }
  core::Result<Stmt> issues =
      db.prepare("DELETE FROM parse_issues WHERE rel_path = ?1 OR substr(rel_path, 1, length(?2)) = ?2");
  QUELT_RETURN_IF_ERROR(issues);
  return issues->bind(1, rel).bind(2, folder).run();
}

}  // namespace

core::Result<std::optional<IndexCounts>> update_project_paths(TagContext& context, const std::string& project,
                                                              const std::vector<std::string>& paths) {
  const std::filesystem::path dbPath = index_db_path(project);
  std::error_code ec;
  // Without an index there is nothing to update, and the empty optional tells the caller so.
  if (!std::filesystem::exists(dbPath, ec)) return std::optional<IndexCounts>();
  core::Result<Db> db = open_index_db(dbPath);
  QUELT_RETURN_IF_ERROR(db);
  {
    // An error for one path returns before the commit, so none of the batch is committed.
    core::Result<core::sqlite::Transaction> tx =
        core::sqlite::Transaction::begin(*db, core::sqlite::Transaction::Mode::Deferred);
    QUELT_RETURN_IF_ERROR(tx);
    core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(*db);
    QUELT_RETURN_IF_ERROR(writer);
    for (const std::string& path : paths) {
      if (skip_index_dir(project, path)) continue;
      struct stat st;
      const PathKind kind = inspect_changed_path(project, path, st);
      if (kind == PathKind::Skip) continue;
      const std::string rel = index_rel_path(project, path);
      if (kind == PathKind::Gone) {
        QUELT_TRY(remove_gone_rows(*db, *writer, rel));
        continue;
      }
      const std::string extension = file_extension_lower(path);
      if (lang_config_for_extension(extension) == nullptr) continue;
      if (static_cast<uint64_t>(st.st_size) > kIndexFileLimit) continue;
      SourceRead read = read_index_source(path);
      if (read.issue != nullptr || !core::text::is_valid_utf8(read.bytes)) continue;
      std::optional<ParsedFile> parsed = parse_file_tags(context, extension, read.bytes);
      if (!parsed) continue;
      core::Result<std::optional<int64_t>> old = writer->file_id(rel);
      QUELT_RETURN_IF_ERROR(old);
      QUELT_TRY(writer->store(rel, read.mtimeMs, *parsed, read.bytes, *old));
    }
    QUELT_TRY(tx->commit());
  }
  QUELT_TRY(resolve_imports(*db, project));
  return std::optional<IndexCounts>(index_counts(*db));
}

}  // namespace quelt_lib::index
