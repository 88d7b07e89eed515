#include "index/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ignore_walk.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "index/index_rpc.hpp"
#include "index/languages.hpp"
#include "index/resolve.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::Stmt;

constexpr const char* kScanUsage = "用法: quelt --index-scan --project <项目路径>\n";
constexpr const char* kScanFailedPrefix = "索引失败: ";
constexpr size_t kMinFtsLineBytes = 3;
constexpr unsigned kMaxParseThreads = 8;
// How far parsing may run ahead of the writer, in files: bounds the memory of waiting results.
constexpr size_t kParseWindow = 256;
constexpr const char* kScanCacheSize = "PRAGMA cache_size = -262144";  // KiB: up to 256 MiB

bool skipped_name(std::string_view name) {
  return name == "out" || name == ".git" || name == "dist" || name == "target" || name == "node_modules";
}

std::string rel_text(std::string_view raw) {
  std::string text = core::text::is_valid_utf8(raw) ? std::string(raw) : core::text::from_utf8_lossy(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The components of `path` after those of `project`, or nullopt when `project` is not a prefix.
std::optional<std::vector<std::string_view>> components_below(std::string_view project, std::string_view path) {
  core::PathParts base = core::split_path(project);
  core::PathParts full = core::split_path(path);
  if (base.absolute != full.absolute || base.parts.size() > full.parts.size()) return std::nullopt;
  for (size_t i = 0; i < base.parts.size(); ++i) {
    if (base.parts[i] != full.parts[i]) return std::nullopt;
  }
  return std::vector<std::string_view>(full.parts.begin() + static_cast<std::ptrdiff_t>(base.parts.size()),
                                       full.parts.end());
}

int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct WalkedFile {
  std::string abs;
  std::string rel;
  std::string extension;
};

// Depth first, each folder's entries in byte order of their names, skipped folders not entered:
// the order that gives the files their ids.
std::vector<WalkedFile> walk_project(const std::string& project) {
  core::IgnoreTree tree(core::walk_root_text(project));
  std::vector<WalkedFile> out;
  struct Level {
    std::vector<core::IgnoreTree::Child> children;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](const core::IgnoreTree::FolderPtr& folder) {
    Level level;
    tree.read_folder(folder, level.children);
    std::sort(level.children.begin(), level.children.end(),
              [](const auto& a, const auto& b) { return a.abs < b.abs; });
    stack.push_back(std::move(level));
  };
  enter(tree.root_folder());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    core::IgnoreTree::Child& child = level.children[level.next++];
    std::string_view name = std::string_view(child.abs).substr(child.abs.rfind('/') + 1);
    if (child.folder) {
      if (!skipped_name(name)) enter(child.folder);
      continue;
    }
    if (child.type != DT_REG) continue;
    std::string extension = file_extension_lower(name);
    if (lang_config_for_extension(extension) == nullptr) continue;
    std::string rel = rel_text(tree.relative(child.abs));
    out.push_back(WalkedFile{std::move(child.abs), std::move(rel), std::move(extension)});
  }
  return out;
}

struct StoredFile {
  int64_t id;
  int64_t mtime;
};

// What a parsing thread hands the writer for one file.
struct Prepared {
  enum class Kind { Unchanged, Issue, Parsed } kind = Kind::Unchanged;
  const char* reason = nullptr;
  int64_t mtime = 0;
  std::string source;
  ParsedFile parsed;
};

Prepared read_and_parse(TagContext& context, const WalkedFile& file, const StoredFile* stored, bool force) {
  Prepared out;
  out.kind = Prepared::Kind::Issue;
  struct stat st;
  if (::lstat(file.abs.c_str(), &st) != 0) {
    out.reason = kIssueMetadataFailed;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = Prepared::Kind::Unchanged;  // no longer a file: its earlier rows stay
    return out;
  }
  if (static_cast<uint64_t>(st.st_size) > kIndexFileLimit) {
    out.reason = kIssueTooLarge;
    return out;
  }
  if (!force && stored != nullptr && stored->mtime == mtime_ms_of(st)) {
    out.kind = Prepared::Kind::Unchanged;
    return out;
  }
  SourceRead read = read_index_source(file.abs);
  if (read.issue != nullptr) {
    out.reason = read.issue;
    return out;
  }
  if (!core::text::is_valid_utf8(read.bytes)) {
    out.reason = kIssueReadFailed;
    return out;
  }
  std::optional<ParsedFile> parsed = parse_file_tags(context, file.extension, read.bytes);
  if (!parsed) {
    out.reason = kIssueParseFailed;
    return out;
  }
  out.kind = Prepared::Kind::Parsed;
  out.reason = nullptr;
  out.mtime = read.mtimeMs;
  out.source = std::move(read.bytes);
  out.parsed = std::move(*parsed);
  return out;
}

// Parses the walked files on `threads` threads, each with its own context (the caller's serves the
// first), and hands the results to `consume` in walk order on the calling thread. `consume`
// returning an error stops the parsing threads.
class ParsePipeline {
 public:
  ParsePipeline(const std::vector<WalkedFile>& files, const std::unordered_map<std::string, StoredFile>& stored,
                bool force)
      : files_(files), stored_(stored), force_(force), slots_(files.size()) {}

  template <class Consume>
  core::Status run(TagContext& context, unsigned threads, Consume consume) {
    std::vector<std::thread> workers;
    std::deque<TagContext> contexts;
    for (unsigned i = 0; i < threads && threads > 1; ++i) {
      TagContext* mine = &context;
      if (i > 0) mine = &contexts.emplace_back();
      core::Result<std::thread> t = core::spawn_named("quelt-index-parse", [this, mine] { work(*mine); });
      if (!t) break;  // fewer threads parse the same files
      workers.push_back(std::move(*t));
    }
    core::Status result;
    for (size_t i = 0; i < files_.size(); ++i) {
      Prepared prepared;
      if (workers.empty()) {
        prepared = prepare(context, i);
      } else {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return slots_[i].has_value(); });
        prepared = std::move(*slots_[i]);
        slots_[i].reset();
        written_ = i + 1;
        room_.notify_all();
      }
      result = consume(files_[i], std::move(prepared));
      if (!result) break;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers) t.join();
    return result;
  }

 private:
  Prepared prepare(TagContext& context, size_t i) {
    auto it = stored_.find(files_[i].rel);
    return read_and_parse(context, files_[i], it == stored_.end() ? nullptr : &it->second, force_);
  }

  void work(TagContext& context) {
    for (;;) {
      size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stop_ || i < written_ + kParseWindow; });
        if (stop_) return;
      }
      Prepared prepared = prepare(context, i);
      std::lock_guard lock(mu_);
      slots_[i] = std::move(prepared);
      ready_.notify_all();
    }
  }

  const std::vector<WalkedFile>& files_;
  const std::unordered_map<std::string, StoredFile>& stored_;
  const bool force_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::vector<std::optional<Prepared>> slots_;
  std::atomic<size_t> next_{0};
  size_t written_ = 0;
  bool stop_ = false;
};

core::Result<Stmt> prepared(Db& db, const char* sql) { return db.prepare(sql); }

constexpr const char* kInsertFts = "INSERT INTO fts (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteFts = "DELETE FROM fts WHERE rowid BETWEEN ?1 AND ?2";

// Copies the rows of `fts` outside the `deleted` rowid ranges into the rebuilt table.
core::Status copy_kept_fts_rows(Db& db, std::vector<std::pair<int64_t, int64_t>>& deleted) {
  std::sort(deleted.begin(), deleted.end());
  core::Result<Stmt> copy = db.prepare(std::string("INSERT INTO ") + kFtsRebuildTable +
                                       " (rowid, content, file, line) SELECT rowid, content, file, line FROM fts "
                                       "WHERE rowid BETWEEN ?1 AND ?2");
  if (!copy) return core::fail(copy.error());
  int64_t from = INT64_MIN;
  for (const auto& [first, last] : deleted) {
    if (first > from) {
      if (core::Status s = copy->bind(1, from).bind(2, first - 1).run(); !s) return s;
    }
    if (last == INT64_MAX) return {};
    from = std::max(from, last + 1);
  }
  return copy->bind(1, from).bind(2, INT64_MAX).run();
}

}  // namespace

SourceRead read_index_source(const std::string& path, uint64_t limit) {
  SourceRead out;
  out.issue = kIssueReadFailed;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1, '\0');
  size_t got = 0;
  bool failed = false;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min<uint64_t>(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return out;
  bytes.resize(got);
  if (got > limit) {
    out.issue = kIssueTooLarge;
    return out;
  }
  out.issue = nullptr;
  out.bytes = std::move(bytes);
  out.mtimeMs = mtime_ms_of(st);
  return out;
}

bool skip_index_dir(std::string_view project, std::string_view path) {
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  std::vector<std::string_view> parts = below ? *below : core::split_path(path).parts;
  for (std::string_view part : parts) {
    if (core::text::is_valid_utf8(part) && skipped_name(part)) return true;
  }
  return false;
}

std::string index_rel_path(std::string_view project, std::string_view path) {
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  if (!below) return rel_text(path);
  std::string joined;
  for (std::string_view part : *below) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return rel_text(joined);
}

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
    if (!stmt) return core::fail(stmt.error());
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
  if (!step) return core::fail(step.error());
  return id;
}

core::Status FileIndexWriter::delete_rows(std::string_view relPath, int64_t id) {
  if (core::Status s = deleteFile_->bind(1, id).run(); !s) return s;
  const int64_t first = fts_rowid(id, 0), last = fts_rowid(id + 1, 0) - 1;
  if (rebuilding_) {
    deletedFts_.emplace_back(first, last);
  } else if (core::Status s = deleteFts_->bind(1, first).bind(2, last).run(); !s) {
    return s;
  }
  return deleteIssue_->bind(1, relPath).run();
}

core::Status FileIndexWriter::begin_fts_rebuild() {
  if (core::Status s = db_->exec(std::string("DROP TABLE IF EXISTS ") + kFtsRebuildTable); !s) return s;
  if (core::Status s = db_->exec(fts_create_sql(kFtsRebuildTable)); !s) return s;
  core::Result<Stmt> insert = db_->prepare(std::string("INSERT INTO ") + kFtsRebuildTable +
                                           " (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return core::fail(insert.error());
  insertFts_.emplace(std::move(*insert));
  rebuilding_ = true;
  deletedFts_.clear();
  return {};
}

core::Status FileIndexWriter::finish_fts_rebuild() {
  if (!rebuilding_) return {};
  if (core::Status s = copy_kept_fts_rows(*db_, deletedFts_); !s) return s;
  if (core::Status s = db_->exec("DROP TABLE fts"); !s) return s;
  if (core::Status s = db_->exec(std::string("ALTER TABLE ") + kFtsRebuildTable + " RENAME TO fts"); !s) return s;
  rebuilding_ = false;
  deletedFts_.clear();
  for (auto [slot, sql] : {std::pair{&insertFts_, kInsertFts}, std::pair{&deleteFts_, kDeleteFts}}) {
    core::Result<Stmt> stmt = db_->prepare(sql);
    if (!stmt) return core::fail(stmt.error());
    slot->emplace(std::move(*stmt));
  }
  return {};
}

core::Status FileIndexWriter::remove(std::string_view relPath, int64_t id) { return delete_rows(relPath, id); }

core::Status FileIndexWriter::record_issue(std::string_view relPath, std::string_view extension,
                                           std::string_view reason) {
  return recordIssue_->bind(1, relPath).bind(2, extension).bind(3, reason).run();
}

core::Status FileIndexWriter::store(std::string_view relPath, int64_t mtimeMs, const ParsedFile& parsed,
                                    std::string_view source, std::optional<int64_t> oldId) {
  if (oldId) {
    if (core::Status s = delete_rows(relPath, *oldId); !s) return s;
  } else if (core::Status s = deleteIssue_->bind(1, relPath).run(); !s) {
    return s;
  }
  if (core::Status s = insertFile_->bind(1, relPath).bind(2, mtimeMs).bind(3, parsed.lang).run(); !s) return s;
  const int64_t id = db_->last_insert_rowid();
  int64_t definitions = 0;
  for (const ParsedSymbol& sym : parsed.symbols) {
    definitions += sym.is_def ? 1 : 0;
    insertSymbol_->bind(1, id).bind(2, sym.name).bind(3, sym.kind).bind(4, sym.is_def ? 1 : 0);
    insertSymbol_->bind(5, static_cast<int64_t>(sym.start_line)).bind(6, static_cast<int64_t>(sym.end_line));
    if (core::Status s = insertSymbol_->bind(7, sym.signature).run(); !s) return s;
  }
  if (core::Status s = insertDefinitionCount_->bind(1, id).bind(2, definitions).run(); !s) return s;
  for (const std::string& module : parsed.imports) {
    if (core::Status s = insertImport_->bind(1, id).bind(2, module).run(); !s) return s;
  }
  for (const auto& [child, parent] : parsed.inherits) {
    if (core::Status s = insertInherit_->bind(1, id).bind(2, child).bind(3, parent).run(); !s) return s;
  }
  int64_t line = 0;
  size_t start = 0;
  while (start < source.size()) {
    size_t nl = source.find('\n', start);
    size_t end = nl == std::string_view::npos ? source.size() : nl;
    std::string_view text = source.substr(start, end - start);
    if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    ++line;
    start = nl == std::string_view::npos ? source.size() : nl + 1;
    if (core::text::trim(text).size() < kMinFtsLineBytes) continue;
    if (core::Status s = insertFts_->bind(1, fts_rowid(id, line)).bind(2, text).bind(3, relPath).bind(4, line).run(); !s) {
      return s;
    }
  }
  return {};
}

core::Status store_file_index(Db& db, std::string_view relPath, int64_t mtimeMs, const ParsedFile& parsed,
                              std::string_view source) {
  core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(db);
  if (!writer) return core::fail(writer.error());
  core::Result<std::optional<int64_t>> old = writer->file_id(relPath);
  if (!old) return core::fail(old.error());
  return writer->store(relPath, mtimeMs, parsed, source, *old);
}

core::Result<IndexCounts> scan_project_files(TagContext& context, const std::string& project, bool force,
                                             unsigned threads) {
  core::Result<Db> db = open_index_db(index_db_path(project));
  if (!db) return core::fail(db.error());
  // The scan's inserts touch index pages all over a large file: keep them in memory.
  (void)db->exec(kScanCacheSize);
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(*db, core::sqlite::Transaction::Mode::Deferred);
  if (!tx) return core::fail(tx.error());
  core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(*db);
  if (!writer) return core::fail(writer.error());

  // The stored files once, for the unchanged check and the rowid ranges of their rows.
  std::unordered_map<std::string, StoredFile> stored;
  {
    core::Result<Stmt> stmt = db->prepare("SELECT id, rel_path, mtime_ms FROM files");
    if (!stmt) return core::fail(stmt.error());
    for (;;) {
      core::Result<Step> step = stmt->step();
      if (!step) return core::fail(step.error());
      if (*step == Step::Done) break;
      stored.emplace(stmt->column_text(1), StoredFile{stmt->column_int(0), stmt->column_int(2)});
    }
  }

  // Into an empty index (the first scan, or one after a reset) the rows go without their indexes.
  // A forced scan replaces nearly every row: the full-text table is built anew, and the indexes
  // that only readers use are built again at its end.
  const bool bulk = stored.empty();
  const bool rebuild_fts = force && !bulk;
  if (bulk || rebuild_fts) {
    if (core::Status s = drop_secondary_indexes(*db, rebuild_fts); !s) return core::fail(s.error());
  }
  if (rebuild_fts) {
    if (core::Status s = writer->begin_fts_rebuild(); !s) return core::fail(s.error());
  }
  std::vector<WalkedFile> files = walk_project(project);
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseThreads);
  ParsePipeline pipeline(files, stored, force);
  core::Status stored_all = pipeline.run(context, threads, [&](const WalkedFile& file, Prepared prepared) -> core::Status {
    switch (prepared.kind) {
      case Prepared::Kind::Unchanged: return {};
      case Prepared::Kind::Issue: return writer->record_issue(file.rel, file.extension, prepared.reason);
      case Prepared::Kind::Parsed: {
        auto it = stored.find(file.rel);
        std::optional<int64_t> old;
        if (it != stored.end()) old = it->second.id;
        return writer->store(file.rel, prepared.mtime, prepared.parsed, prepared.source, old);
      }
    }
    return {};
  });
  if (!stored_all) return core::fail(stored_all.error());
  if (bulk || rebuild_fts) {
    if (core::Status s = restore_secondary_indexes(*db); !s) return core::fail(s.error());
  }

  // Stored files the walk did not meet are gone.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  for (const WalkedFile& f : files) seen.insert(f.rel);
  for (const auto& [rel, file] : stored) {
    if (seen.count(rel) != 0) continue;
    if (core::Status s = writer->remove(rel, file.id); !s) return core::fail(s.error());
  }
  if (core::Status s = writer->finish_fts_rebuild(); !s) return core::fail(s.error());

  if (core::Result<Stmt> stamp = db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)")) {
    (void)stamp->bind(1, "last_scan_ms").bind(2, std::to_string(core::now_ms())).run();
  }
  if (core::Status s = tx->commit(); !s) return core::fail(s.error());
  if (core::Status s = resolve_imports(*db, project); !s) return core::fail(s.error());

  return index_counts(*db);
}

namespace {

enum class PathKind { Skip, File, Gone };

// What a changed path is, inspected without following links: a path whose existing folders below
// the project include a link or a non-folder is skipped, like one outside the project.
PathKind inspect_changed_path(std::string_view project, std::string_view path, struct stat& st) {
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  if (!below || below->empty()) return PathKind::Skip;
  std::string walked = core::walk_root_text(std::string(project));
  while (walked.size() > 1 && walked.back() == '/') walked.pop_back();
  for (size_t i = 0; i < below->size(); ++i) {
    walked += '/';
    walked += (*below)[i];
    if (::lstat(walked.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::Gone : PathKind::Skip;
    const bool last = i + 1 == below->size();
    if (S_ISLNK(st.st_mode)) return PathKind::Skip;
    if (!last && !S_ISDIR(st.st_mode)) return PathKind::Skip;
  }
  return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Skip;
}

core::Status remove_gone_rows(Db& db, FileIndexWriter& writer, const std::string& rel) {
  // Compared byte for byte: LIKE would also take "SRC/" for "src/" on a case-sensitive disk.
  const std::string folder = rel + "/";
  core::Result<Stmt> files =
      db.prepare("SELECT id, rel_path FROM files WHERE rel_path = ?1 OR substr(rel_path, 1, length(?2)) = ?2");
  if (!files) return core::fail(files.error());
  files->bind(1, rel).bind(2, folder);
  std::vector<std::pair<int64_t, std::string>> gone;
  for (;;) {
    core::Result<Step> step = files->step();
    if (!step) return core::fail(step.error());
    if (*step == Step::Done) break;
    gone.emplace_back(files->column_int(0), files->column_text(1));
  }
  for (const auto& [id, path] : gone) {
    if (core::Status s = writer.remove(path, id); !s) return s;
  }
  core::Result<Stmt> issues =
      db.prepare("DELETE FROM parse_issues WHERE rel_path = ?1 OR substr(rel_path, 1, length(?2)) = ?2");
  if (!issues) return core::fail(issues.error());
  return issues->bind(1, rel).bind(2, folder).run();
}

}  // namespace

core::Result<std::optional<IndexCounts>> update_project_paths(TagContext& context, const std::string& project,
                                                              const std::vector<std::string>& paths) {
  const std::filesystem::path dbPath = index_db_path(project);
  std::error_code ec;
  if (!std::filesystem::exists(dbPath, ec)) return std::optional<IndexCounts>();
  core::Result<Db> db = open_index_db(dbPath);
  if (!db) return core::fail(db.error());
  {
    core::Result<core::sqlite::Transaction> tx =
        core::sqlite::Transaction::begin(*db, core::sqlite::Transaction::Mode::Deferred);
    if (!tx) return core::fail(tx.error());
    core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(*db);
    if (!writer) return core::fail(writer.error());
    for (const std::string& path : paths) {
      if (skip_index_dir(project, path)) continue;
      struct stat st;
      const PathKind kind = inspect_changed_path(project, path, st);
      if (kind == PathKind::Skip) continue;
      const std::string rel = index_rel_path(project, path);
      if (kind == PathKind::Gone) {
        if (core::Status s = remove_gone_rows(*db, *writer, rel); !s) return core::fail(s.error());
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
      if (!old) return core::fail(old.error());
      if (core::Status s = writer->store(rel, read.mtimeMs, *parsed, read.bytes, *old); !s) return core::fail(s.error());
    }
    if (core::Status s = tx->commit(); !s) return core::fail(s.error());
  }
  if (core::Status s = resolve_imports(*db, project); !s) return core::fail(s.error());
  return std::optional<IndexCounts>(index_counts(*db));
}

int run_index_scan_cli(const std::vector<std::string>& args) {
  std::optional<std::string> project = core::args::value(args, "--project");
  if (!project) {
    std::fputs(kScanUsage, stderr);
    return 2;
  }
  TagContext context;
  core::Result<IndexCounts> counts = scan_project_files(context, *project, true);
  if (!counts) {
    std::fprintf(stderr, "%s%s\n", kScanFailedPrefix, counts.error().c_str());
    return 1;
  }
  std::printf("索引完成: %llu 文件 / %llu 符号定义 -> %s\n", static_cast<unsigned long long>(counts->files),
              static_cast<unsigned long long>(counts->definitions), project->c_str());
  return 0;
}

}  // namespace quelt_lib::index
