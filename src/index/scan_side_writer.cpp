/*
 * Builds the new index rows in a scratch database on a thread of its own and attaches that
 * database to a caller's connection. Parsed files go through a bounded queue to the thread, which
 * inserts them, then copies over the old index's rows for files that were not dropped. Open comes
 * first, then a push per file, then one finish; one mutex guards the queue and the end flags, and
 * an error of the thread comes back through push or finish. Scratch names carry the process id, so
 * that leftovers of dead processes can be found.
 */
#include "index/detail/scan_side_writer.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/thread.hpp"
#include "index/detail/scan_row_ranges.hpp"
#include "index/index_db.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace detail {

using core::sqlite::Step;

namespace {

constexpr size_t kSideWindow = 512;  // files waiting for the second writer, at most
// The texts carried along to be freed here, at most: past it the scan's writer frees them itself.
constexpr size_t kSideSourceBytes = size_t{64} << 20;
constexpr int kSideRowsPerInsert = 32;

}  // namespace

// The thread starts last, once the tables and the attached index are ready, because from then on
// it works on the connection. If it cannot start, the writer is destroyed with nothing to join.
core::Result<std::unique_ptr<SideWriter>> SideWriter::open(const std::filesystem::path& path,
                                                          const std::filesystem::path& index) {
  core::Result<Db> db = Db::open(path, Db::Options::writable(0));
  QUELT_RETURN_IF_ERROR(db);
  // A scratch file, thrown away after the scan: no journal, no syncs.
  for (const char* sql : {"PRAGMA main.journal_mode = OFF", "PRAGMA main.synchronous = OFF", kScanCacheSize,
                          "PRAGMA temp_store = MEMORY"}) {
    QUELT_TRY(db->exec(sql));
  }
  // With their indexes from the start: kept up row by row on this thread, which has time to
  // spare, instead of sorted at the end while the scan waits.
  QUELT_TRY(create_index_row_tables(*db));
  core::Result<Stmt> attach = db->prepare("ATTACH ?1 AS old");
  QUELT_RETURN_IF_ERROR(attach);
  QUELT_TRY(attach->bind(1, index.string()).run());
  std::unique_ptr<SideWriter> w(new SideWriter(std::move(*db)));
  core::Result<std::thread> t = core::spawn_named("quelt-index-rows", [p = w.get()] { p->run(); });
  QUELT_RETURN_IF_ERROR(t);
  w->thread_ = std::move(*t);
  return w;
}

// Without a finish this cancels: the thread leaves at its next look at the queue, and files still
// queued are not written.
SideWriter::~SideWriter() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Blocks while 512 files wait. Before finish, the thread ends only by failing or being cancelled,
// so done_ turns into an error here even if result_ holds success.
core::Status SideWriter::push(SideFile file) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return done_ || queue_.size() < kSideWindow; });
  if (done_) return result_ ? core::fail("索引写入线程已结束") : result_;
  // write never reads the text, so it can be emptied; its size is then zero, and the worker later
  // subtracts just what was added.
  if (queuedSourceBytes_ + file.source.size() > kSideSourceBytes) file.source = std::string();
  queuedSourceBytes_ += file.source.size();
  queue_.push_back(std::move(file));
  work_.notify_one();
  return {};
}

// Call once, after the last push. The thread reads dropped_ only after it has seen ended_ and an
// empty queue; after the join, result_ can be read without the lock.
core::Status SideWriter::finish(std::vector<int64_t> dropped) {
  {
    std::lock_guard lock(mu_);
    dropped_ = std::move(dropped);
    ended_ = true;
  }
  work_.notify_all();
  thread_.join();
  return result_;
}

void SideWriter::run() {
  core::Status s = write_all();
  std::lock_guard lock(mu_);
  result_ = std::move(s);
  done_ = true;
  // A push waiting for room must wake now, since nobody empties the queue any more.
  room_.notify_all();
}

core::Status SideWriter::write_all() {
  if (core::Status s = db_.exec("BEGIN"); !s) return s;
  for (const auto& [slot, sql] : {
           std::pair{&insertFile_, "INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (?1, ?2, ?3, ?4)"},
           std::pair{&insertImport_, "INSERT INTO imports (id, file_id, module) VALUES (?1, ?2, ?3)"},
           std::pair{&insertInherit_, "INSERT INTO inherits (id, file_id, child, parent) VALUES (?1, ?2, ?3, ?4)"},
           std::pair{&insertCount_, "INSERT INTO definition_counts (file_id, count) VALUES (?1, ?2)"},
       }) {
    core::Result<Stmt> stmt = db_.prepare(sql);
    QUELT_RETURN_IF_ERROR(stmt);
    slot->emplace(std::move(*stmt));
  }
  // One statement for single rows, one for 32 at a time; the unnumbered placeholders count on, so
  // row r starts after r * 8.
  for (int rows : {1, kSideRowsPerInsert}) {
    std::string sql = "INSERT INTO symbols (id, file_id, name, kind, is_def, start_line, end_line, signature) VALUES ";
    for (int r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?)";
    core::Result<Stmt> stmt = db_.prepare(sql);
    QUELT_RETURN_IF_ERROR(stmt);
    (rows == 1 ? insertSymbol_ : insertSymbols_).emplace(std::move(*stmt));
  }
  for (;;) {
    SideFile file;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return aborted_ || ended_ || !queue_.empty(); });
      if (aborted_) return core::fail("索引已取消");
      // An empty queue after the wait means ended_ is set, so files pushed before finish are
      // written first.
      if (queue_.empty()) break;
      file = std::move(queue_.front());
      queue_.pop_front();
      queuedSourceBytes_ -= file.source.size();
      room_.notify_one();
    }
    if (core::Status s = write(file); !s) return s;
  }
  // The old rows of every file that was neither replaced nor gone; a kept import that pointed at
  // a file that went points nowhere, as deleting that file would have left it.
  if (core::Status s = db_.exec("CREATE TEMP TABLE dropped (id INTEGER PRIMARY KEY)"); !s) return s;
  {
    core::Result<Stmt> drop = db_.prepare("INSERT OR IGNORE INTO temp.dropped (id) VALUES (?1)");
    QUELT_RETURN_IF_ERROR(drop);
    for (int64_t id : dropped_) {
      if (core::Status s = drop->bind(1, id).run(); !s) return s;
    }
  }
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t id : dropped_) ranges.emplace_back(id, id);
  // The star copies go by column position, so the old and new tables need the same column order.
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
  // The statements go first and the detach comes after the commit, as SQLite will not detach a
  // database that an open transaction is using.
  insertFile_.reset(), insertSymbol_.reset(), insertSymbols_.reset(), insertImport_.reset(), insertInherit_.reset(),
      insertCount_.reset();
  if (core::Status s = db_.exec("COMMIT"); !s) return s;
  return db_.exec("DETACH old");
}

// Rows take consecutive ids from the first ones given: with firstSymbol 100 and 70 symbols, two
// batches write 100 to 163 and single inserts 164 to 169. The definition count is added up while
// binding, so its row comes after the symbols.
core::Status SideWriter::write(const SideFile& f) {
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

// Clears leftovers, then makes a name ending in process id and serial, such as 4242-0; the serial
// keeps two scans in one process apart.
std::filesystem::path side_db_path(const std::filesystem::path& index) {
  static std::atomic<unsigned> serial{0};
  remove_stale_scan_files(index.parent_path(), index.filename().string());
  return index.parent_path() /
         (index.filename().string() + kSideDbTag + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
}

// Detaches before the file is deleted, and puts secure_delete back only if attach had read it.
SideAttachment::~SideAttachment() {
  if (attached_) (void)db_->exec("DETACH side");
  (void)db_->exec("PRAGMA foreign_keys = ON");
  if (secureDelete_) (void)db_->exec("PRAGMA main.secure_delete = " + std::to_string(*secureDelete_));
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

core::Status SideAttachment::attach() {
  if (core::Status s = db_->exec("PRAGMA foreign_keys = OFF"); !s) return s;
  {
    core::Result<Stmt> secure = db_->prepare("PRAGMA main.secure_delete");
    QUELT_RETURN_IF_ERROR(secure);
    if (core::Result<Step> step = secure->step(); step && *step == Step::Row) secureDelete_ = secure->column_int(0);
  }
  if (core::Status s = db_->exec("PRAGMA main.secure_delete = FAST"); !s) return s;
  core::Result<Stmt> attach = db_->prepare("ATTACH ?1 AS side");
  QUELT_RETURN_IF_ERROR(attach);
  if (core::Status s = attach->bind(1, path_.string()).run(); !s) return s;
  attached_ = true;
  return {};
}

}  // namespace detail

// With an index given, the text before the tag must equal it; an empty index takes the leftovers
// of them all. A folder that cannot be opened gives 0.
size_t remove_stale_scan_files(const std::filesystem::path& folder, std::string_view index) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const size_t tag = name.find(kSideDbTag);
    if (tag == std::string::npos || tag == 0 || (!index.empty() && name.compare(0, tag, index) != 0)) continue;
    // strtol stops at the dash, so 4242-0 gives 4242. Signal 0 sends nothing; only ESRCH shows
    // that the process is gone, so a live process keeps its file.
    const long pid = std::strtol(name.c_str() + tag + std::strlen(kSideDbTag), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
        std::filesystem::remove(entry.path(), ec)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quelt_lib::index
