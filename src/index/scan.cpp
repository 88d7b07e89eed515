#include "index/scan.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "index/detail/scan_parse.hpp"
#include "index/detail/scan_side_writer.hpp"
#include "index/detail/scan_walk.hpp"
#include "index/index_rpc.hpp"
#include "index/resolve.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;
using core::sqlite::Stmt;

using detail::ParsePipeline;
using detail::Prepared;
using detail::SideAttachment;
using detail::SideFile;
using detail::SideWriter;
using detail::StoredFile;
using detail::WalkedFile;
using detail::kScanCacheSize;
using detail::side_db_path;
using detail::walk_project;

constexpr const char* kScanUsage = "用法: quelt --index-scan --project <项目路径>\n";
constexpr const char* kScanFailedPrefix = "索引失败: ";
constexpr unsigned kMaxParseThreads = 8;
// The full-text table's settings for a bulk scan. A larger term buffer means fewer segments to
// merge, but the buffer's hash spreads trigrams over few slots, so on varied text (a real tree) a
// large one is slower, not faster; merging 8 segments at a time instead of 4 rewrites the rows
// fewer times and leaves at most twice as many segments for the readers.
constexpr int64_t kScanFtsHashBytes = 4 << 20;
constexpr int kScanFtsAutomerge = 8;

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
      QUELT_RETURN_IF_ERROR(stmt);
      int64_t last = 0;
      for (;;) {
        core::Result<Step> step = stmt->step();
        QUELT_RETURN_IF_ERROR(step);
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

core::Result<std::unordered_map<std::string, StoredFile>> stored_files(Db& db) {
  std::unordered_map<std::string, StoredFile> stored;
  core::Result<Stmt> stmt = db.prepare("SELECT id, rel_path, mtime_ms FROM files");
  QUELT_RETURN_IF_ERROR(stmt);
  for (;;) {
    core::Result<Step> step = stmt->step();
    QUELT_RETURN_IF_ERROR(step);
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
    QUELT_RETURN_IF_ERROR(any);
    core::Result<Step> step = any->step();
    QUELT_RETURN_IF_ERROR(step);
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
    QUELT_RETURN_IF_ERROR(opened);
    side = std::move(*opened);
    if (core::Status s = attachment->attach(); !s) return s;
  }
  core::Result<core::sqlite::Transaction> tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Mode::Deferred);
  QUELT_RETURN_IF_ERROR(tx);
  // The index's write lock before anything is read, so that the index the second writer reads the
  // kept rows from is the one this scan began on. (BEGIN IMMEDIATE would lock the scratch database
  // too, which the second writer is filling.)
  if (split) {
    if (core::Status s = db.exec("DELETE FROM main.meta WHERE 0"); !s) return s;
  }
  core::Result<FileIndexWriter> writer = FileIndexWriter::prepare(db);
  QUELT_RETURN_IF_ERROR(writer);
  // The stored files once, for the unchanged check and the rowid ranges of their rows.
  core::Result<std::unordered_map<std::string, StoredFile>> stored_or = stored_files(db);
  QUELT_RETURN_IF_ERROR(stored_or);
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
      QUELT_RETURN_IF_ERROR(first);
      *slot = *first;
    }
    if (core::Status s = writer->insert_lines(file.rel, rows.id, prepared.source); !s) return s;
    rows.rel = file.rel;
    rows.mtime = prepared.mtime;
    rows.parsed = std::move(prepared.parsed);
    rows.source = std::move(prepared.source);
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
  QUELT_RETURN_IF_ERROR(db);
  // The scan's inserts touch index pages all over a large file: keep them in memory.
  (void)db->exec(kScanCacheSize);
  QUELT_TRY(write_scan(*db, dbPath, context, project, force, threads, writer));
  QUELT_TRY(resolve_imports(*db, project));
  return index_counts(*db);
}

int run_index_scan_cli(const std::vector<std::string>& args) {
  std::optional<std::string> project = core::args::value(args, "--project");
  if (!project) {
    std::fputs(kScanUsage, stderr);
    return 2;
  }
  // Run before the desktop app ever started, the scan makes the data folder private as that start
  // would; when it cannot, opening the index below fails with the reason.
  (void)core::prepare_app_data_dir();
  TagContext context;
  core::Result<IndexCounts> counts = scan_project_files(context, *project, true);
  if (!counts) {
    core::log_line("%s%s", kScanFailedPrefix, counts.error().c_str());
    return 1;
  }
  std::printf("索引完成: %llu 文件 / %llu 符号定义 -> %s\n", static_cast<unsigned long long>(counts->files),
              static_cast<unsigned long long>(counts->definitions), project->c_str());
  return 0;
}

}  // namespace quelt_lib::index
