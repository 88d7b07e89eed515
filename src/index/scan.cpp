#include "index/scan.hpp"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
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
constexpr int kParseNice = 5;
// The full-text table's settings for a bulk scan. A larger term buffer means fewer segments to
// merge, but the buffer's hash spreads trigrams over few slots, so on varied text (a real tree) a
// large one is slower, not faster; merging 8 segments at a time instead of 4 rewrites the rows
// fewer times and leaves at most twice as many segments for the readers.
constexpr int64_t kScanFtsHashBytes = 4 << 20;
constexpr int kScanFtsAutomerge = 8;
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
    // The one writer is the scan's pace; parsing only has to stay ahead of it, so on a busy machine
    // the writer goes first.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + kParseNice, 19));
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

// Runs `copySql` (which copies the rows whose key lies BETWEEN ?1 AND ?2) over every key outside
// the `deleted` ranges.
core::Status copy_outside_ranges(Db& db, const std::string& copySql, std::vector<std::pair<int64_t, int64_t>>& deleted) {
  std::sort(deleted.begin(), deleted.end());
  core::Result<Stmt> copy = db.prepare(copySql);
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

// Ids as SQLite gives them to the rows that replacing files one by one inserts: the highest live
// id plus one, where the rows of the files replaced so far are gone. Only a table's first new row
// depends on its old rows; every later one follows the last new id.
class IdSequence {
 public:
  // `sql`: the table's ids with the file id each belongs to, highest id first.
  explicit IdSequence(const char* sql) : sql_(sql) {}

  // The first of `n` consecutive new ids (0 when `n` is 0).
  core::Result<int64_t> take(Db& db, const std::unordered_set<int64_t>& replaced, size_t n) {
    if (n == 0) return int64_t{0};
    if (!last_) {
      core::Result<Stmt> stmt = db.prepare(sql_);
      if (!stmt) return core::fail(stmt.error());
      int64_t last = 0;
      for (;;) {
        core::Result<Step> step = stmt->step();
        if (!step) return core::fail(step.error());
        if (*step == Step::Done) break;
        if (replaced.count(stmt->column_int(1)) == 0) {
          last = stmt->column_int(0);
          break;
        }
      }
      last_ = last;
    }
    const int64_t first = *last_ + 1;
    *last_ += static_cast<int64_t>(n);
    return first;
  }

 private:
  const char* sql_;
  std::optional<int64_t> last_;
};

// One stored file's rows outside the full-text table, with their ids.
struct SideFile {
  int64_t id = 0;
  std::string rel;
  int64_t mtime = 0;
  ParsedFile parsed;
  int64_t firstSymbol = 0, firstImport = 0, firstInherit = 0;
};

constexpr size_t kSideWindow = 512;  // files waiting for the second writer, at most
constexpr int kSideRowsPerInsert = 32;

// The second writer of a scan that replaces nearly every row: on a thread and connection of its
// own it fills a copy of the row tables with the new files' rows, then adds the old rows that stay,
// read from the index as it was when the scan began; the scan then moves each table over whole.
class SideWriter {
 public:
  static core::Result<std::unique_ptr<SideWriter>> open(const std::filesystem::path& path,
                                                        const std::filesystem::path& index) {
    core::Result<Db> db = Db::open(path, Db::Options::writable(0));
    if (!db) return core::fail(db.error());
    // A scratch file, thrown away after the scan: no journal, no syncs.
    for (const char* sql : {"PRAGMA main.journal_mode = OFF", "PRAGMA main.synchronous = OFF", kScanCacheSize,
                            "PRAGMA temp_store = MEMORY"}) {
      if (core::Status s = db->exec(sql); !s) return core::fail(s.error());
    }
    // With their indexes from the start: kept up row by row on this thread, which has time to
    // spare, instead of sorted at the end while the scan waits.
    if (core::Status s = create_index_row_tables(*db); !s) return core::fail(s.error());
    core::Result<Stmt> attach = db->prepare("ATTACH ?1 AS old");
    if (!attach) return core::fail(attach.error());
    if (core::Status s = attach->bind(1, index.string()).run(); !s) return core::fail(s.error());
    std::unique_ptr<SideWriter> w(new SideWriter(std::move(*db)));
    core::Result<std::thread> t = core::spawn_named("quelt-index-rows", [p = w.get()] { p->run(); });
    if (!t) return core::fail(t.error());
    w->thread_ = std::move(*t);
    return w;
  }

  ~SideWriter() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  core::Status push(SideFile file) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return done_ || queue_.size() < kSideWindow; });
    if (done_) return result_ ? core::fail("索引写入线程已结束") : result_;
    queue_.push_back(std::move(file));
    work_.notify_one();
    return {};
  }

  // Waits for every row; `dropped`: the old files whose rows go.
  core::Status finish(std::vector<int64_t> dropped) {
    {
      std::lock_guard lock(mu_);
      dropped_ = std::move(dropped);
      ended_ = true;
    }
    work_.notify_all();
    thread_.join();
    return result_;
  }

 private:
  explicit SideWriter(Db db) : db_(std::move(db)) {}

  void run() {
    core::Status s = write_all();
    std::lock_guard lock(mu_);
    result_ = std::move(s);
    done_ = true;
    room_.notify_all();
  }

  core::Status write_all() {
    if (core::Status s = db_.exec("BEGIN"); !s) return s;
    for (const auto& [slot, sql] : {
             std::pair{&insertFile_, "INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (?1, ?2, ?3, ?4)"},
             std::pair{&insertImport_, "INSERT INTO imports (id, file_id, module) VALUES (?1, ?2, ?3)"},
             std::pair{&insertInherit_, "INSERT INTO inherits (id, file_id, child, parent) VALUES (?1, ?2, ?3, ?4)"},
             std::pair{&insertCount_, "INSERT INTO definition_counts (file_id, count) VALUES (?1, ?2)"},
         }) {
      core::Result<Stmt> stmt = db_.prepare(sql);
      if (!stmt) return core::fail(stmt.error());
      slot->emplace(std::move(*stmt));
    }
    for (int rows : {1, kSideRowsPerInsert}) {
      std::string sql = "INSERT INTO symbols (id, file_id, name, kind, is_def, start_line, end_line, signature) VALUES ";
      for (int r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
      core::Result<Stmt> stmt = db_.prepare(sql);
      if (!stmt) return core::fail(stmt.error());
      (rows == 1 ? insertSymbol_ : insertSymbols_).emplace(std::move(*stmt));
    }
    for (;;) {
      SideFile file;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return aborted_ || ended_ || !queue_.empty(); });
        if (aborted_) return core::fail("索引已取消");
        if (queue_.empty()) break;
        file = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (core::Status s = write(file); !s) return s;
    }
    // The old rows of every file that was neither replaced nor gone; a kept import that pointed at
    // a file that went points nowhere, as deleting that file would have left it.
    if (core::Status s = db_.exec("CREATE TEMP TABLE dropped (id INTEGER PRIMARY KEY)"); !s) return s;
    {
      core::Result<Stmt> drop = db_.prepare("INSERT OR IGNORE INTO temp.dropped (id) VALUES (?1)");
      if (!drop) return core::fail(drop.error());
      for (int64_t id : dropped_) {
        if (core::Status s = drop->bind(1, id).run(); !s) return s;
      }
    }
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t id : dropped_) ranges.emplace_back(id, id);
    for (const auto& [table, columns, key] : {
             std::tuple{"files", "*", "id"}, std::tuple{"symbols", "*", "file_id"},
             std::tuple{"imports",
                        "id, file_id, module, CASE WHEN resolved_file_id IN (SELECT id FROM temp.dropped) THEN NULL "
                        "ELSE resolved_file_id END",
                        "file_id"},
             std::tuple{"inherits", "*", "file_id"}, std::tuple{"definition_counts", "*", "file_id"}}) {
      std::string sql = std::string("INSERT INTO main.") + table + " SELECT " + columns + " FROM old." + table +
                        " WHERE " + key + " BETWEEN ?1 AND ?2";
      std::vector<std::pair<int64_t, int64_t>> copy = ranges;
      if (core::Status s = copy_outside_ranges(db_, sql, copy); !s) return s;
    }
    insertFile_.reset(), insertSymbol_.reset(), insertSymbols_.reset(), insertImport_.reset(), insertInherit_.reset(),
        insertCount_.reset();
    if (core::Status s = db_.exec("COMMIT"); !s) return s;
    return db_.exec("DETACH old");
  }

  core::Status write(const SideFile& f) {
    const ParsedFile& p = f.parsed;
    if (core::Status s = insertFile_->bind(1, f.id).bind(2, f.rel).bind(3, f.mtime).bind(4, p.lang).run(); !s) return s;
    int64_t definitions = 0;
    size_t i = 0;
    auto bind_symbol = [&](Stmt& stmt, int base, size_t k) {
      const ParsedSymbol& sym = p.symbols[k];
      stmt.bind(base + 1, f.firstSymbol + static_cast<int64_t>(k)).bind(base + 2, f.id).bind(base + 3, sym.name);
      stmt.bind(base + 4, sym.kind).bind(base + 5, sym.is_def ? 1 : 0).bind(base + 6, static_cast<int64_t>(sym.start_line));
      stmt.bind(base + 7, static_cast<int64_t>(sym.end_line)).bind(base + 8, sym.signature);
      definitions += sym.is_def ? 1 : 0;
    };
    for (; i + kSideRowsPerInsert <= p.symbols.size(); i += kSideRowsPerInsert) {
      for (int r = 0; r < kSideRowsPerInsert; ++r) bind_symbol(*insertSymbols_, r * 8, i + static_cast<size_t>(r));
      if (core::Status s = insertSymbols_->run(); !s) return s;
    }
    for (; i < p.symbols.size(); ++i) {
      bind_symbol(*insertSymbol_, 0, i);
      if (core::Status s = insertSymbol_->run(); !s) return s;
    }
    if (core::Status s = insertCount_->bind(1, f.id).bind(2, definitions).run(); !s) return s;
    for (size_t k = 0; k < p.imports.size(); ++k) {
      const int64_t id = f.firstImport + static_cast<int64_t>(k);
      if (core::Status s = insertImport_->bind(1, id).bind(2, f.id).bind(3, p.imports[k]).run(); !s) return s;
    }
    for (size_t k = 0; k < p.inherits.size(); ++k) {
      const int64_t id = f.firstInherit + static_cast<int64_t>(k);
      const auto& [child, parent] = p.inherits[k];
      if (core::Status s = insertInherit_->bind(1, id).bind(2, f.id).bind(3, child).bind(4, parent).run(); !s) return s;
    }
    return {};
  }

  Db db_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<SideFile> queue_;
  std::vector<int64_t> dropped_;
  bool ended_ = false, aborted_ = false, done_ = false;
  core::Status result_;
  std::optional<Stmt> insertFile_, insertSymbol_, insertSymbols_, insertImport_, insertInherit_, insertCount_;
};

// The scratch database of one scan beside the index: a name no other scan uses, and the files of
// scans that died with their process cleared away.
std::filesystem::path side_db_path(const std::filesystem::path& index) {
  static std::atomic<unsigned> serial{0};
  remove_stale_scan_files(index.parent_path(), index.filename().string());
  return index.parent_path() /
         (index.filename().string() + kSideDbTag + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
}

// The main connection's side of a scan with a second writer: the scratch database attached, the
// foreign keys off (the scan removes the rows itself), freed pages not zeroed (this library's build
// zeroes them by default, so dropping the old full-text table would write all its pages once more),
// and all of it undone at the end.
class SideAttachment {
 public:
  SideAttachment(Db& db, std::filesystem::path path) : db_(&db), path_(std::move(path)) {}
  SideAttachment(const SideAttachment&) = delete;
  SideAttachment& operator=(const SideAttachment&) = delete;
  ~SideAttachment() {
    if (attached_) (void)db_->exec("DETACH side");
    (void)db_->exec("PRAGMA foreign_keys = ON");
    if (secureDelete_) (void)db_->exec("PRAGMA main.secure_delete = " + std::to_string(*secureDelete_));
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  core::Status attach() {
    if (core::Status s = db_->exec("PRAGMA foreign_keys = OFF"); !s) return s;
    {
      core::Result<Stmt> secure = db_->prepare("PRAGMA main.secure_delete");
      if (!secure) return core::fail(secure.error());
      if (core::Result<Step> step = secure->step(); step && *step == Step::Row) secureDelete_ = secure->column_int(0);
    }
    if (core::Status s = db_->exec("PRAGMA main.secure_delete = FAST"); !s) return s;
    core::Result<Stmt> attach = db_->prepare("ATTACH ?1 AS side");
    if (!attach) return core::fail(attach.error());
    if (core::Status s = attach->bind(1, path_.string()).run(); !s) return s;
    attached_ = true;
    return {};
  }

 private:
  Db* db_;
  std::filesystem::path path_;
  bool attached_ = false;
  std::optional<int64_t> secureDelete_;
};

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
  return deleteIssue_->bind(1, relPath).run();
}

core::Status FileIndexWriter::create_fts_rebuild(Db& db) {
  if (core::Status s = db.exec(std::string("DROP TABLE IF EXISTS ") + kFtsRebuildTable); !s) return s;
  return db.exec(fts_create_sql(kFtsRebuildTable));
}

core::Status FileIndexWriter::begin_fts_rebuild() {
  core::Result<Stmt> insert = db_->prepare(std::string("INSERT INTO ") + kFtsRebuildTable +
                                           " (rowid, content, file, line) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return core::fail(insert.error());
  insertFts_.emplace(std::move(*insert));
  rebuilding_ = true;
  deletedFts_.clear();
  return {};
}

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
  if (!rebuilding_) return {};
  if (core::Status s = copy_kept_lines(); !s) return s;
  if (core::Status s = db_->exec("DROP TABLE fts"); !s) return s;
  if (core::Status s = db_->exec(std::string("ALTER TABLE ") + kFtsRebuildTable + " RENAME TO fts"); !s) return s;
  rebuilding_ = false;
  keptCopied_ = false;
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
  } else if (core::Status s = forget(relPath, std::nullopt); !s) {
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
  return insert_lines(relPath, id, source);
}

core::Status FileIndexWriter::insert_lines(std::string_view relPath, int64_t id, std::string_view source) {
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

namespace {

core::Result<std::unordered_map<std::string, StoredFile>> stored_files(Db& db) {
  std::unordered_map<std::string, StoredFile> stored;
  core::Result<Stmt> stmt = db.prepare("SELECT id, rel_path, mtime_ms FROM files");
  if (!stmt) return core::fail(stmt.error());
  for (;;) {
    core::Result<Step> step = stmt->step();
    if (!step) return core::fail(step.error());
    if (*step == Step::Done) break;
    stored.emplace(stmt->column_text(1), StoredFile{stmt->column_int(0), stmt->column_int(2)});
  }
  return stored;
}

// The scan's one transaction: every walked file parsed and stored, the gone ones removed.
core::Status write_scan(Db& db, const std::filesystem::path& dbPath, TagContext& context, const std::string& project,
                        bool force, unsigned threads, ScanWriter mode) {
  bool filled = false;
  {
    core::Result<Stmt> any = db.prepare("SELECT EXISTS (SELECT 1 FROM files)");
    if (!any) return core::fail(any.error());
    core::Result<Step> step = any->step();
    if (!step) return core::fail(step.error());
    filled = any->column_int(0) != 0;
  }
  const bool split = mode == ScanWriter::Auto && (force || !filled);
  // Replacing most of the full-text rows, the table is built anew rather than deleted from. It is
  // created before anything else is attached: a change of the schema inside the transaction makes
  // the connection read every attached schema again, which would lock the second writer out.
  const bool rebuild_fts = split && filled;
  if (rebuild_fts) {
    if (core::Status s = FileIndexWriter::create_fts_rebuild(db); !s) return s;
  }
  // Declared before the transaction: undone after it ends, the second writer gone first.
  std::optional<SideAttachment> attachment;
  std::unique_ptr<SideWriter> side;
  if (split) {
    const std::filesystem::path sidePath = side_db_path(dbPath);
    attachment.emplace(db, sidePath);
    core::Result<std::unique_ptr<SideWriter>> opened = SideWriter::open(sidePath, dbPath);
    if (!opened) return core::fail(opened.error());
    side = std::move(*opened);
    if (core::Status s = attachment->attach(); !s) return s;
  }
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  if (!tx) return core::fail(tx.error());
  // The index's write lock before anything is read, so that the index the second writer reads the
  // kept rows from is the one this scan began on. (BEGIN IMMEDIATE would lock the scratch database
  // too, which the second writer is filling.)
  if (split) {
    if (core::Status s = db.exec("DELETE FROM main.meta WHERE 0"); !s) return s;
  }
  core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(db);
  if (!writer) return core::fail(writer.error());
  // The stored files once, for the unchanged check and the rowid ranges of their rows.
  core::Result<std::unordered_map<std::string, StoredFile>> stored_or = stored_files(db);
  if (!stored_or) return core::fail(stored_or.error());
  const std::unordered_map<std::string, StoredFile>& stored = *stored_or;

  if (rebuild_fts) {
    if (core::Status s = writer->begin_fts_rebuild(); !s) return s;
  }
  // The bulk settings of the full-text table go again before the commit, so it keeps its defaults.
  const std::string fts_table = rebuild_fts ? kFtsRebuildTable : "fts";
  if (split) {
    for (const auto& [key, value] :
         {std::pair{"hashsize", kScanFtsHashBytes}, std::pair{"automerge", int64_t{kScanFtsAutomerge}}}) {
      if (core::Status s = db.exec("INSERT INTO " + fts_table + " (" + fts_table + ", rank) VALUES ('" + key + "', " +
                                   std::to_string(value) + ")");
          !s) {
        return s;
      }
    }
  }
  std::unordered_set<int64_t> replaced;
  std::vector<int64_t> dropped;
  IdSequence fileIds("SELECT id, id FROM files ORDER BY id DESC");
  IdSequence symbolIds("SELECT id, file_id FROM symbols ORDER BY id DESC");
  IdSequence importIds("SELECT id, file_id FROM imports ORDER BY id DESC");
  IdSequence inheritIds("SELECT id, file_id FROM inherits ORDER BY id DESC");
  auto store_split = [&](const WalkedFile& file, Prepared& prepared, std::optional<int64_t> old) -> core::Status {
    if (old) {
      replaced.insert(*old);
      dropped.push_back(*old);
    }
    if (core::Status s = writer->forget(file.rel, old); !s) return s;
    SideFile rows;
    for (auto [seq, n, slot] : {std::tuple{&fileIds, size_t{1}, &rows.id},
                                std::tuple{&symbolIds, prepared.parsed.symbols.size(), &rows.firstSymbol},
                                std::tuple{&importIds, prepared.parsed.imports.size(), &rows.firstImport},
                                std::tuple{&inheritIds, prepared.parsed.inherits.size(), &rows.firstInherit}}) {
      core::Result<int64_t> first = seq->take(db, replaced, n);
      if (!first) return core::fail(first.error());
      *slot = *first;
    }
    if (core::Status s = writer->insert_lines(file.rel, rows.id, prepared.source); !s) return s;
    rows.rel = file.rel;
    rows.mtime = prepared.mtime;
    rows.parsed = std::move(prepared.parsed);
    return side->push(std::move(rows));
  };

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
        if (split) return store_split(file, prepared, old);
        return writer->store(file.rel, prepared.mtime, prepared.parsed, prepared.source, old);
      }
    }
    return {};
  });
  if (!stored_all) return stored_all;

  // Stored files the walk did not meet are gone.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  for (const WalkedFile& f : files) seen.insert(f.rel);
  for (const auto& [rel, file] : stored) {
    if (seen.count(rel) != 0) continue;
    if (split) {
      dropped.push_back(file.id);
      if (core::Status s = writer->forget(rel, file.id); !s) return s;
    } else if (core::Status s = writer->remove(rel, file.id); !s) {
      return s;
    }
  }
  if (core::Result<Stmt> stamp = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)")) {
    (void)stamp->bind(1, "last_scan_ms").bind(2, std::to_string(core::now_ms())).run();
  }
  if (split) {
    if (core::Status s = db.exec("DELETE FROM " + fts_table + "_config WHERE k IN ('hashsize', 'automerge')"); !s) return s;
  }
  // The table swap changes the schema: only once the second writer is done.
  if (core::Status s = writer->copy_kept_lines(); !s) return s;
  if (split) {
    if (core::Status s = side->finish(std::move(dropped)); !s) return s;
    side.reset();
  }
  if (core::Status s = writer->finish_fts_rebuild(); !s) return s;
  if (split) {
    // Emptied whole and filled by a copy of each table and its indexes, not row by row.
    for (const char* table : kIndexRowTables) {
      if (core::Status s = db.exec(std::string("DELETE FROM main.") + table); !s) return s;
    }
    for (const char* table : kIndexRowTables) {
      if (core::Status s = db.exec(std::string("INSERT INTO main.") + table + " SELECT * FROM side." + table); !s) return s;
    }
  }
  return tx->commit();
}

}  // namespace

core::Result<IndexCounts> scan_project_files(TagContext& context, const std::string& project, bool force,
                                             unsigned threads, ScanWriter writer) {
  const std::filesystem::path dbPath = index_db_path(project);
  core::Result<Db> db = open_index_db(dbPath);
  if (!db) return core::fail(db.error());
  // The scan's inserts touch index pages all over a large file: keep them in memory.
  (void)db->exec(kScanCacheSize);
  if (core::Status s = write_scan(*db, dbPath, context, project, force, threads, writer); !s) return core::fail(s.error());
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

size_t remove_stale_scan_files(const std::filesystem::path& folder, std::string_view index) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const size_t tag = name.find(kSideDbTag);
    if (tag == std::string::npos || tag == 0 || (!index.empty() && name.compare(0, tag, index) != 0)) continue;
    const long pid = std::strtol(name.c_str() + tag + std::strlen(kSideDbTag), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
        std::filesystem::remove(entry.path(), ec)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quelt_lib::index
