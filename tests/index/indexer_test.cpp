// The indexer's job rules, each run on a real "quelt-indexer" body fed through the job channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.hpp"
#include "index/index_rpc.hpp"
#include "index/index_state.hpp"
#include "index/mcp_pool.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::sqlite::Db;
using core::sqlite::Step;

// Drives the indexer thread with scan, update and delete jobs and checks the database, the status
// table and the connection pool afterwards. The fixture shares one status table and one pool
// across the runs of a test, while each run gets a new channel and a new thread. A run ends by
// dropping the sender and joining, so what a test reads after run() or update() is the settled
// result of all the jobs it queued. The last test calls the orphan cleanup directly, without a
// thread.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class IndexerTest : public ::testing::Test {
 protected:
  std::string project() const { return (dir_.path() / "proj").string(); }
  fs::path file(const std::string& rel) const { return fs::path(project()) / rel; }
  fs::path db_path() const { return index_db_path(project()); }

  // Starts the thread, queues the jobs, and waits until it has done them all and ended.
  void run(std::vector<IndexJob> jobs) {
    std::thread indexer = start();
    for (IndexJob& job : jobs) sender_->send(std::move(job));
    finish(indexer);
  }
  // The sender is copied into sender_, and the local channel goes away on return, so sender_ is
  // the one sender this fixture still holds. The thread owns its copies of the receiver and the
  // two shared pointers, and so does not depend on the fixture's members.
  std::thread start() {
    JobChannel channel = make_job_channel();
    sender_.emplace(channel.sender);
    return std::thread([receiver = channel.receiver, status = status_, pool = pool_] {
      run_indexer(receiver, status, pool);
    });
  }
  void finish(std::thread& indexer) {
    // The sender must go before the join: the indexer ends once the channel has no sender left,
    // and a join made first would wait forever.
    sender_.reset();
    indexer.join();
  }
  ordered_json status() { return index_status_json(*status_, project()); }
  // Returns the first column of each row as text. A new read-only connection is opened per call,
  // so no connection from an earlier check is still open when the next job rewrites or deletes the
  // database.
  std::vector<std::string> rows(const std::string& sql) {
    core::Result<Db> db = open_index_db_readonly(db_path());
    EXPECT_TRUE(db) << db.error();
    std::vector<std::string> out;
    if (!db) return out;
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt && *stmt->step() == Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }
  std::vector<std::string> files() { return rows("SELECT rel_path FROM files ORDER BY rel_path"); }
  void update(std::vector<std::string> rels) {
    std::vector<std::string> paths;
    // Relative names are placed under the project, while a name starting with '/' is passed as it
    // is, which lets a test send a path from outside the project.
    for (const std::string& rel : rels) paths.push_back(rel.front() == '/' ? rel : file(rel).string());
    run({UpdatePaths{project(), paths}});
  }

  quelt_test::TempHome home_;
  quelt_test::TempDir dir_;
  std::shared_ptr<StatusTable> status_ = std::make_shared<StatusTable>();
  std::shared_ptr<mcp_pool::McpPool> pool_ = mcp_pool::mcp_pool_new();
  std::optional<JobSender> sender_;
};

TEST_F(IndexerTest, AScanSetsTheCountsAndTheStatusKeepsItsKeyOrder) {
  // A project the table has never seen reads as zeros and a null error, not as a missing status.
  EXPECT_EQ(status().dump(), R"({"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  write(file("a.ts"), "export function alpha() {}\nexport function beta() {}\n");
  write(file("b.py"), "def gamma():\n    pass\n");
  run({ScanProject{project(), false}});
  ordered_json s = status();
  EXPECT_EQ(s["files"], 2);
  EXPECT_EQ(s["symbols"], 3);
  EXPECT_EQ(s["indexing"], false);
  EXPECT_TRUE(s["lastError"].is_null());
  EXPECT_GT(s["updatedAt"].get<uint64_t>(), 0u);
  // The status is keyed by the text exactly as the job carried it.
  EXPECT_EQ(index_status_json(*status_, project() + "/")["files"], 0);
}

TEST_F(IndexerTest, JobsRunInTheOrderSent) {
  write(file("a.ts"), "export function alpha() {}\n");
  // The delete only removes the database if it runs after the scan; in the other order the file
  // would still exist below.
  run({ScanProject{project(), false}, DeleteIndex{project()}});
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(status()["files"], 0);
  // The database is already gone, so this delete finds nothing to remove and must not keep the
  // scans behind it from running.
  run({DeleteIndex{project()}, ScanProject{project(), true}, ScanProject{project(), false}});
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(status()["files"], 1);
}

TEST_F(IndexerTest, WhileAScanRunsTheStatusShowsItWithTheLastCounts) {
  write(file("a.ts"), "export function alpha() {}\n");
  run({ScanProject{project(), false}});
  write(file("b.ts"), "export function beta() {}\n");
  // Another writer holds the database, so the scan waits in its first write.
  core::Result<Db> blocker = Db::open(db_path());
  ASSERT_TRUE(blocker) << blocker.error();
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. Readers do
  // not matter here; the scan's own write is what has to wait.
  ASSERT_TRUE(blocker->exec("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE"));
  std::thread indexer = start();
  sender_->send(ScanProject{project(), false});
  bool seen = false;
  // Polls up to 400 times with 5 ms pauses, about two seconds, and stops at the first sight of a
  // running scan.
  for (int i = 0; i < 400 && !seen; ++i) {
    ordered_json s = status();
    if (s["indexing"] == true) {
      seen = true;
      // b.ts is already on disk, but the counts are still those of the finished scan, one file and
      // one symbol.
      EXPECT_EQ(s["files"], 1);
      EXPECT_EQ(s["symbols"], 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The lock has to be released before finish(), since the join waits for a scan that is itself
  // waiting for this lock.
  ASSERT_TRUE(blocker->exec("COMMIT"));
  finish(indexer);
  // Checked after the join, so a scan that was never seen running still leaves no thread behind.
  EXPECT_TRUE(seen);
  EXPECT_EQ(status()["indexing"], false);
  EXPECT_EQ(status()["files"], 2);
}

TEST_F(IndexerTest, AFailedScanKeepsTheCountsAndSetsLastErrorUntilTheNextGoodScan) {
  write(file("a.ts"), "export function alpha() {}\n");
  run({ScanProject{project(), false}});
  const uint64_t first = status()["updatedAt"];
  // A file where the index folder goes: the database cannot be opened.
  const fs::path folder = db_path().parent_path();
  fs::remove_all(folder);
  write(folder, "not a folder");
  run({ScanProject{project(), false}});
  ordered_json s = status();
  EXPECT_EQ(s["indexing"], false);
  // The database was removed with its folder, so these counts can only come from the status table.
  EXPECT_EQ(s["files"], 1);
  EXPECT_EQ(s["symbols"], 1);
  ASSERT_TRUE(s["lastError"].is_string());
  EXPECT_FALSE(s["lastError"].get<std::string>().empty());
  // Not strictly greater, because both scans may fall on the same clock reading.
  EXPECT_GE(s["updatedAt"].get<uint64_t>(), first);

  // With the blocking file gone the folder can be made again, and a good scan clears the error.
  fs::remove(folder);
  run({ScanProject{project(), false}});
  EXPECT_TRUE(status()["lastError"].is_null());
}

TEST_F(IndexerTest, DeleteIndexRemovesTheThreeFilesTheStatusAndThePooledEntry) {
  write(file("a.ts"), "export function alpha() {}\n");
  run({ScanProject{project(), false}});
  // Both side files are planted by hand, so the delete has all three to remove whatever the scan
  // itself left behind.
  write(fs::path(db_path().string() + "-wal"), "");
  write(fs::path(db_path().string() + "-shm"), "");
  // The pool is keyed by the normalized root, so the entry must be stored under that form for the
  // delete to find it.
  pool_->entries.emplace(mcp_pool::normalize_project_root(project()), std::make_shared<mcp_pool::PoolEntry>());
  run({DeleteIndex{project()}});
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db_path().string() + suffix)) << suffix;
  EXPECT_EQ(status().dump(), R"({"indexing":false,"files":0,"symbols":0,"lastError":null,"updatedAt":0})");
  EXPECT_TRUE(pool_->entries.empty()) << "a deleted index is no longer served from the pool";
}

TEST_F(IndexerTest, UpdatePathsForANeverScannedProjectLeavesNoDatabase) {
  write(file("a.ts"), "export function alpha() {}\n");
  // An update only refreshes an existing index: with no database it creates neither the file nor a
  // status entry.
  update({"a.ts"});
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_TRUE(status_->byProject.empty());
}

TEST_F(IndexerTest, UpdatePathsReindexesChangedFilesAndDropsGoneFoldersByWholeComponents) {
  write(file("src/old/a.ts"), "export function a() {}\n");
  write(file("src/old/b/c.py"), "def c():\n    pass\n");
  // The path src/older.ts begins with the text src/old but does not lie beneath it, and src/Old
  // differs only in case, which SQLite's LIKE ignores by default. Both must survive when src/old
  // is dropped.
  write(file("src/older.ts"), "export function older() {}\n");
  write(file("src/Old/d.ts"), "export function d() {}\n");
  write(file("keep.ts"), "export function keep() {}\n");
  run({ScanProject{project(), false}});
  ASSERT_EQ(files().size(), 5u);

  fs::remove_all(file("src/old"));
  write(file("keep.ts"), "export function kept() {}\nexport function more() {}\n");
  // One batch carries a folder that no longer exists and a file whose content changed, so both
  // paths through the update run in the same job.
  update({"src/old", "keep.ts"});
  EXPECT_EQ(files(), (std::vector<std::string>{"keep.ts", "src/Old/d.ts", "src/older.ts"}));
  // The fts rows name their file by path, so they have to be dropped separately from the files
  // rows.
  EXPECT_EQ(rows("SELECT DISTINCT file FROM fts ORDER BY file"),
            (std::vector<std::string>{"keep.ts", "src/Old/d.ts", "src/older.ts"}));
  EXPECT_EQ(rows("SELECT name FROM symbols WHERE is_def = 1 ORDER BY name"),
            (std::vector<std::string>{"d", "kept", "more", "older"}));
  EXPECT_EQ(status()["files"], 3);
  // The counts are those of the whole index after the update: d, kept, more and older, not just
  // the two names read again.
  EXPECT_EQ(status()["symbols"], 4);
}

TEST_F(IndexerTest, UpdatePathsSkipsWhatTheScanWouldNotRead) {
  const fs::path outside = dir_.path() / "outside";
  write(outside / "secret.ts", "export function secret() {}\n");
  write(file("big.ts"), "export function big() {}\n");
  write(file("dir/in.ts"), "export function inside() {}\n");
  run({ScanProject{project(), false}});
  const std::vector<std::string> before = files();

  // The padding alone is 3 << 20 = 3,145,728 bytes. The function is renamed as well, so a reindex
  // would show up as grown in place of big.
  write(file("big.ts"), "export function grown() {}\n" + std::string(3 << 20, ' '));
  fs::create_symlink(outside / "secret.ts", file("link.ts"));
  // A link to a folder lets linked/secret.ts look like a path inside the project although the file
  // lies outside it.
  fs::create_symlink(outside, file("linked"));
  write(file("node_modules/m.ts"), "export function m() {}\n");
  write(file("notes.md"), "# notes\n");
  // "dir" is a folder that still exists, so it must not be taken for a gone one and lose
  // dir/in.ts.
  update({"big.ts", "link.ts", "linked/secret.ts", (outside / "secret.ts").string(), "node_modules/m.ts", "notes.md",
          "dir"});
  EXPECT_EQ(files(), before);
  EXPECT_EQ(rows("SELECT name FROM symbols WHERE file_id = (SELECT id FROM files WHERE rel_path = 'big.ts')"),
            std::vector<std::string>{"big"})
      << "a file over the limit keeps its old rows";
  EXPECT_TRUE(rows("SELECT file FROM fts WHERE content LIKE '%secret%'").empty());

  // A file replaced by a link is not followed either, and its rows stay until the next scan.
  fs::remove(file("dir/in.ts"));
  // The path is still in the index but is now a link, so neither secret may appear nor inside
  // vanish.
  fs::create_symlink(outside / "secret.ts", file("dir/in.ts"));
  update({"dir/in.ts"});
  EXPECT_EQ(rows("SELECT name FROM symbols WHERE is_def = 1 ORDER BY name"),
            (std::vector<std::string>{"big", "inside"}));
}

TEST(RemoveOrphanIndexDbs, KeepsTheRegisteredProjectsDatabasesOnly) {
  quelt_test::TempHome home;
  const fs::path kept = index_db_path("/p/kept");
  const fs::path orphan = index_db_path("/p/gone");
  const fs::path folder = kept.parent_path();
  // The list holds an orphan with both side files, and two files that must stay: one that is no
  // database, and a -wal whose x.db does not exist.
  for (const fs::path& p : {kept, orphan, fs::path(orphan.string() + "-wal"), fs::path(orphan.string() + "-shm"),
                            folder / "notes.txt", folder / "x.db-wal"}) {
    write(p, "");
  }
  // /p/other is registered but has no database, which must not disturb the cleanup.
  remove_orphan_index_dbs({"/p/kept", "/p/other"});
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(orphan.string() + "-wal"));
  EXPECT_FALSE(fs::exists(orphan.string() + "-shm"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "x.db-wal"));
  remove_orphan_index_dbs({});  // and a missing folder is no failure
  fs::remove_all(folder);
  // There is nothing left to look at; the test passes if the call returns without throwing.
  remove_orphan_index_dbs({});
}

}  // namespace
}  // namespace quelt_lib::index
