/*
 * Runs the project scanner over small trees written to a temporary folder and compares the rows it
 * leaves in the index database. Most tests follow one pattern: write files, call scan(), read rows
 * back over a fresh reader connection, change the tree and scan again. Because the database
 * outlives each scan within a test, the order of the steps matters: later expectations build on
 * rows and ids left by earlier scans. Two larger tests compare whole snapshots between thread
 * counts and between the two ways of writing. The last tests call the path helpers and the source
 * reader directly, without a database.
 */
#include "index/scan.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "index/index_rpc.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Db;
using core::sqlite::Step;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's modification time to `ms` after the epoch.
void set_mtime(const fs::path& path, int64_t ms) {
  // Entry 0 is the access time and entry 1 the modification time. The milliseconds are split into
  // seconds and nanoseconds: 1700000000123 becomes 1700000000 s and 123000000 ns.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ScanTest : public ::testing::Test {
 protected:
  std::string project() const { return (dir_.path() / "proj").string(); }
  fs::path file(const std::string& rel) const { return fs::path(project()) / rel; }

  // An empty `where` stands for the fixture's own project. A failed scan is recorded as a test
  // failure and gives zero counts, so the test goes on to its next check instead of reading a
  // missing result.
  IndexCounts scan(bool force = false, unsigned threads = 0, const std::string& where = "",
                   ScanWriter writer = ScanWriter::Auto) {
    core::Result<IndexCounts> counts =
        scan_project_files(context_, where.empty() ? project() : where, force, threads, writer);
    EXPECT_TRUE(counts) << counts.error();
    return counts ? *counts : IndexCounts{};
  }
  // Returns the first column of each row as text, which is why the queries join several columns
  // into one. The connection is opened anew for each call and closed on return, so it sees what
  // the last scan committed and holds no lock on later ones.
  std::vector<std::string> rows(const std::string& sql, const std::string& where = "") {
    core::Result<Db> db = Db::open(index_db_path(where.empty() ? project() : where), Db::Options::reader());
    EXPECT_TRUE(db) << db.error();
    std::vector<std::string> out;
    if (!db) return out;
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt && *stmt->step() == Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }
  std::vector<std::string> files() { return rows("SELECT rel_path FROM files ORDER BY rel_path"); }
  // Reads the counts from the stored index without scanning, unlike scan(), whose counts come from
  // the run itself.
  IndexCounts scan_counts() {
    core::Result<Db> db = Db::open(index_db_path(project()), Db::Options::reader());
    EXPECT_TRUE(db) << db.error();
    return db ? index_counts(*db) : IndexCounts{};
  }
  // Every row of every table, ids included.
  std::vector<std::string> snapshot() {
    // Ids are part of the text, so two snapshots are equal only if rows were also numbered alike.
    // The time of the last scan lives in the meta table, which is not read here; otherwise no two
    // scans could compare equal.
    std::vector<std::string> out;
    for (const char* sql : {
             "SELECT id || ' ' || rel_path || ' ' || mtime_ms || ' ' || lang FROM files ORDER BY id",
             "SELECT id || ' ' || file_id || ' ' || name || ' ' || kind || ' ' || is_def || ' ' || start_line || ' ' || "
             "end_line || ' ' || signature FROM symbols ORDER BY id",
             "SELECT id || ' ' || file_id || ' ' || module || ' ' || IFNULL(resolved_file_id, 'NULL') FROM imports ORDER BY id",
             "SELECT id || ' ' || file_id || ' ' || child || ' ' || parent FROM inherits ORDER BY id",
             "SELECT rowid || ' ' || file || ' ' || line || ' ' || content FROM fts ORDER BY rowid",
             "SELECT rel_path || ' ' || lang || ' ' || reason FROM parse_issues ORDER BY rel_path",
         }) {
      for (std::string& r : rows(sql)) out.push_back(std::move(r));
    }
    return out;
  }

  quelt_test::TempHome home_;
  quelt_test::TempDir dir_;
  TagContext context_;
};

TEST_F(ScanTest, UnchangedFilesAreNotReadAgainUnlessForcedAndATouchedFileAlone) {
  write(file("src/a.ts"), "export function a() {}\n");
  write(file("src/b.py"), "def b():\n    pass\n");
  set_mtime(file("src/a.ts"), 1700000000123);
  IndexCounts first = scan();
  EXPECT_EQ(first.files, 2u);
  EXPECT_EQ(first.definitions, 2u);
  EXPECT_EQ(rows("SELECT mtime_ms FROM files WHERE rel_path = 'src/a.ts'"), std::vector<std::string>{"1700000000123"});
  std::vector<std::string> before = snapshot();

  // New text under the old time: a scan trusts the time and reads nothing.
  write(file("src/a.ts"), "export function renamed() {}\n");
  // The write above gave the file a new time, so the old one is put back. Size and content differ,
  // yet equal milliseconds alone must make the scan pass over the file.
  set_mtime(file("src/a.ts"), 1700000000123);
  IndexCounts second = scan();
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(second.definitions, first.definitions);
  EXPECT_EQ(snapshot(), before);
  // The scan that read no file still leaves its time in the meta table, under a single row.
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key = 'last_scan_ms'").size(), 1u);

  // A touched file is indexed again, alone: the other keeps its id.
  const std::vector<std::string> b_id = rows("SELECT id FROM files WHERE rel_path = 'src/b.py'");
  write(file("src/b.py"), "def c():\n    pass\n");
  set_mtime(file("src/b.py"), 1700000009000);
  scan();
  // The touched file itself keeps its id too: its rows are replaced under the files row it already
  // had, so links that other files hold to that id stay good.
  EXPECT_EQ(rows("SELECT id FROM files WHERE rel_path = 'src/b.py'"), b_id) << "an unchanged id order";
  // Symbol "a" is still listed although src/a.ts now defines "renamed", which shows that touching
  // b.py did not cause a.ts to be read. Only the forced scan below picks up the new name.
  EXPECT_EQ(rows("SELECT name FROM symbols ORDER BY name"), (std::vector<std::string>{"a", "c"}));

  scan(true);
  EXPECT_EQ(rows("SELECT name FROM symbols ORDER BY name"), (std::vector<std::string>{"c", "renamed"}));
  EXPECT_EQ(rows("SELECT content FROM fts WHERE file = 'src/a.ts'"),
            std::vector<std::string>{"export function renamed() {}"});
}

TEST_F(ScanTest, IgnoredHiddenAndSkippedFilesAreLeftOutAndTheirOldRowsGo) {
  fs::create_directories(file(".git"));
  // The list mixes hidden names, skipped folders at the top and deeper down, and files of no
  // indexed language. The folder "outer" begins like the skipped "out" but is kept, since folder
  // names are compared whole.
  for (const char* rel : {"keep.ts", "gen/x.ts", "lib/y.gen.ts", ".eslintrc.js", ".hidden/h.ts", "node_modules/m.js",
                          "dist/d.js", "out/o.js", "target/t.rs", "sub/node_modules/n.js", "sub/outer/kept.js",
                          "README.md", "Makefile"}) {
    write(file(rel), "const v = 1;\n");
  }
  scan();
  EXPECT_EQ(files(), (std::vector<std::string>{"gen/x.ts", "keep.ts", "lib/y.gen.ts", "sub/outer/kept.js"}));
  // The files stay on disk; only the rules change. The scan must drop rows of files it no longer
  // visits, by a rule at the root as well as by one in a subfolder.
  write(file(".gitignore"), "gen/\n");
  write(file("lib/.ignore"), "*.gen.ts\n");
  scan();
  EXPECT_EQ(files(), (std::vector<std::string>{"keep.ts", "sub/outer/kept.js"}));
  EXPECT_EQ(rows("SELECT DISTINCT file FROM fts ORDER BY file"), (std::vector<std::string>{"keep.ts", "sub/outer/kept.js"}));
  // Being left out is not a failure, so neither ignored files nor README.md and Makefile may
  // appear as parse issues.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM parse_issues"), std::vector<std::string>{"0"});
}

TEST_F(ScanTest, AProjectThatLivesUnderASkippedFolderNameIsStillIndexed) {
  // Three parts of this path are names that are skipped inside a project. Only the dist folder
  // below the project may count, which leaves main.go as the single indexed file.
  const std::string nested = (dir_.path() / "out/target/node_modules/proj").string();
  write(fs::path(nested) / "main.go", "package main\nfunc main() {}\n");
  write(fs::path(nested) / "dist/skipped.go", "package main\nfunc x() {}\n");
  IndexCounts counts = scan(false, 0, nested);
  EXPECT_EQ(counts.files, 1u);
  EXPECT_EQ(rows("SELECT rel_path FROM files", nested), std::vector<std::string>{"main.go"});
}

TEST_F(ScanTest, FilesThatCannotBeIndexedGetAnIssueAndGoneFilesLoseEveryRow) {
  // 3 << 20 is 3145728 bytes, which is over the scanner's size limit. The byte 0xff in bad.py can
  // never occur in UTF-8, so that file is reported as one that could not be read.
  write(file("big.ts"), std::string(3 << 20, 'x'));
  write(file("bad.py"), "x = '\xff'\n");
  write(file("grows.ts"), "import { a } from './a';\nclass G extends Base {}\n");
  write(file("a.ts"), "export const a = () => 1;\n");
  scan();
  EXPECT_EQ(rows("SELECT rel_path || ' ' || lang || ' ' || reason FROM parse_issues ORDER BY rel_path"),
            (std::vector<std::string>{"bad.py py read_failed", "big.ts ts too_large"}));
  // The id of a.ts is not fixed, so the expected row is built by a second query. It also demands
  // that the import is linked: a missing link would read "./a NULL" and differ.
  EXPECT_EQ(rows("SELECT module || ' ' || IFNULL(resolved_file_id, 'NULL') FROM imports"),
            rows("SELECT './a ' || id FROM files WHERE rel_path = 'a.ts'"));
  EXPECT_EQ(rows("SELECT child || ' ' || parent FROM inherits"), std::vector<std::string>{"G Base"});

  // Over the limit it keeps its last good rows beside the issue.
  write(file("grows.ts"), std::string(3 << 20, 'y'));
  scan();
  EXPECT_EQ(rows("SELECT reason FROM parse_issues WHERE rel_path = 'grows.ts'"), std::vector<std::string>{"too_large"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM inherits"), std::vector<std::string>{"1"});

  fs::remove(file("grows.ts"));
  fs::remove(file("a.ts"));
  scan();
  // big.ts and bad.py are still on disk but have no files row, because they were never indexed
  // successfully. They show up in parse_issues alone, while the issue of the removed grows.ts goes
  // away with its rows.
  EXPECT_EQ(files(), std::vector<std::string>{});
  for (const char* table : {"symbols", "imports", "inherits", "fts"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::string>{"0"}) << table;
  }
  EXPECT_EQ(rows("SELECT rel_path FROM parse_issues ORDER BY rel_path"), (std::vector<std::string>{"bad.py", "big.ts"}));
}

TEST_F(ScanTest, FullTextLinesDropTheirCarriageReturnAndShortLines) {
  write(file("win.js"), "ab\r\n   \r\nabc\r\n  x \r\nconst y = 2;\r\nend");
  scan();
  EXPECT_EQ(rows("SELECT line || ':' || content FROM fts ORDER BY line"),
            (std::vector<std::string>{"3:abc", "5:const y = 2;", "6:end"}));
}

TEST_F(ScanTest, AMissingProjectFolderEmptiesTheIndex) {
  write(file("a.rs"), "fn a() {}\n");
  EXPECT_EQ(scan().files, 1u);
  // A project folder that is gone counts as an empty project: the scan succeeds, which scan()
  // checks, and every row goes.
  fs::rename(project(), dir_.path() / "moved");
  IndexCounts counts = scan();
  EXPECT_EQ(counts.files, 0u);
  EXPECT_EQ(counts.definitions, 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM fts"), std::vector<std::string>{"0"});
}

// The kept counts against a count of every symbol, after each way rows come and go.
TEST_F(ScanTest, TheDefinitionCountStaysThatOfEverySymbol) {
  write(file("a.ts"), "export function a() {}\nexport class B {}\nfunction c() { a(); }\n");
  write(file("lib/d.py"), "def d():\n    pass\n");
  write(file("lib/e.go"), "package e\nfunc E() {}\n");
  scan();
  core::Result<Db> db = open_index_db(index_db_path(project()));
  ASSERT_TRUE(db) << db.error();
  // Counts the symbols table directly, as the yardstick for index_counts, which can use the kept
  // counts of definition_counts.
  auto exact = [&] {
    auto stmt = db->prepare("SELECT COUNT(*) FROM symbols WHERE is_def = 1");
    EXPECT_TRUE(stmt && *stmt->step() == Step::Row);
    return static_cast<uint64_t>(stmt->column_int(0));
  };
  // Two definitions and one call, so storing this file must add two to the count, not three.
  ParsedFile two{"python", {{"f", "function", "def f()", 1, 1, true}, {"g", "function", "def g()", 2, 2, true},
                            {"f", "call", "", 3, 3, false}}, {}, {}};
  // The steps run in this order on one database, and each starts from the rows the one before
  // left. The raw insert goes past store_file_index and adds one definition and one call. The last
  // step removes the kept counts altogether, after which the right number must still come out.
  const std::vector<std::pair<const char*, std::function<core::Status()>>> steps = {
      {"scanned", [] { return core::Status{}; }},
      {"stored anew", [&] { return store_file_index(*db, "a.ts", 1, two, "x"); }},
      {"stored new", [&] { return store_file_index(*db, "n.py", 1, two, "x"); }},
      {"folder deleted", [&] { return db->exec("DELETE FROM files WHERE rel_path LIKE 'lib/%'"); }},
      {"rows from elsewhere", [&] {
         return db->exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (99, 'raw.ts', 1, 'typescript');"
                         "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
                         "VALUES (99, 'r', 'function', 1, 1, 1, ''), (99, 's', 'call', 0, 1, 1, '')");
       }},
      {"forced scan", [&] { return scan(true).files > 0 ? core::Status{} : core::fail("scan"); }},
      {"counts dropped", [&] { return db->exec("DELETE FROM definition_counts"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(step());
    // Guards the comparison below, which would also hold if both sides were zero.
    EXPECT_GT(exact(), 0u);
    EXPECT_EQ(index_counts(*db).definitions, exact());
  }
}

// A forced scan builds the full-text table anew: the old lines of a file it could not read again
// and lines from elsewhere stay, those of replaced and gone files do not.
TEST_F(ScanTest, AForcedScanKeepsExactlyTheFullTextRowsNotReplaced) {
  write(file("a.ts"), "export const a = 1;\n");
  write(file("grows.ts"), "class G extends Base {}\n");
  write(file("gone.ts"), "export const gone = 2;\n");
  write(file("z.ts"), "export const z = 3;\n");
  write(file("zz.ts"), "class Last extends Base {}\n");  // the highest id: the rows after every range
  scan();
  {
    core::Result<Db> db = open_index_db(index_db_path(project()));
    ASSERT_TRUE(db) << db.error();
    // A file's lines use rowids from its id shifted left by 22 bits, so file 1 starts at 4194304.
    // Rowid 5 lies below every such range, and x.ts has no files row, so this line belongs to no
    // file the scan knows.
    ASSERT_TRUE(db->exec("INSERT INTO fts (rowid, content, file, line) VALUES (5, 'from elsewhere', 'x.ts', 1)"));
  }
  write(file("a.ts"), "export const renamed = 1;\n");
  write(file("grows.ts"), std::string(3 << 20, 'y'));
  write(file("zz.ts"), std::string(3 << 20, 'y'));
  fs::remove(file("gone.ts"));
  // The second round starts from the table that the first one built, so a rebuild must also be
  // repeatable without losing or doubling the kept rows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    scan(true);
    EXPECT_EQ(rows("SELECT file || ':' || line || ' ' || content FROM fts ORDER BY file"),
              (std::vector<std::string>{"a.ts:1 export const renamed = 1;", "grows.ts:1 class G extends Base {}",
                                        "x.ts:1 from elsewhere", "z.ts:1 export const z = 3;",
                                        "zz.ts:1 class Last extends Base {}"}));
    // These two go through the full-text index, while the check above reads the stored text.
    // "ename" is found inside "renamed", and "Base" once each in the kept lines of grows.ts and
    // zz.ts.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM fts WHERE fts MATCH 'ename'"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM fts WHERE fts MATCH 'Base'"), std::vector<std::string>{"2"});
    // Each file's lines still sit in its own rowid range.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM fts JOIN files ON fts.file = files.rel_path "
                   "WHERE fts.rowid >> 22 != files.id"), std::vector<std::string>{"0"});
  }
  // No helper table of the rebuild may be left over, and the eight indexes must be there when the
  // scan is done.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name LIKE 'fts_rebuild%'"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
            std::vector<std::string>{"8"});
}

TEST_F(ScanTest, OneParsingThreadAndSeveralGiveTheSameRows) {
  const char* kinds[][2] = {
      {"ts", "import { f%d } from './m%d';\nexport class C%d extends Base {}\nexport const f%d = () => %d;\n"},
      {"py", "from .m%d import x\nclass P%d(Base):\n    def m(self):\n        return %d\n"},
      {"go", "package p\n\nfunc F%d() int { return %d }\n"},
      {"rb", "class R%d < Base\n  def run; end\nend\n"},
      {"c", "#include \"m%d.h\"\nint c%d(void) { return %d; }\n"},
  };
  for (int i = 0; i < 60; ++i) {
    const auto& k = kinds[i % 5];
    char text[512];
    // The TypeScript pattern uses all five numbers. The others use fewer, and printf ignores
    // surplus arguments. For example i = 7 picks the Go pattern and gives d0/m7.go.
    std::snprintf(text, sizeof text, k[1], i, i, i, i, i);
    write(file("d" + std::to_string(i % 7) + "/m" + std::to_string(i) + "." + k[0]), text);
  }
  // Adds a file that ends as a parse issue, so that table is compared as well.
  write(file("d1/big.ts"), std::string(3 << 20, 'z'));
  scan(false, 1);
  const std::vector<std::string> one = snapshot();
  scan(true, 1);
  const std::vector<std::string> one_forced = snapshot();
  // Ids depend on what the database held before, so the runs with six threads must start from no
  // database, as the first run did. The side files have to go along with it, as they belong to the
  // deleted database.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(index_db_path(project()).string() + suffix);
  scan(false, 6);
  EXPECT_EQ(snapshot(), one);
  scan(true, 6);
  EXPECT_EQ(snapshot(), one_forced);
  // Shows that the equal snapshots were not equal merely because they were empty.
  EXPECT_GT(one.size(), 400u);
}

// A scan that replaces (nearly) every row fills copies of the tables on a second writer and moves
// them over; it must leave exactly the rows, ids and links that replacing each file in place does:
// into an empty index, and forced over one with kept, gone, foreign and new rows, twice in a row.
TEST_F(ScanTest, TheBulkWriterLeavesTheRowsOfTheInPlaceWriter) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    // Each module imports the next one and the last wraps around to m0, so every import here has a
    // target, and many targets are stored after their importer.
    write(file("ts/m" + n + ".ts"), "import { f } from './m" + std::to_string((i + 1) % 12) + "';\nexport class C" + n +
                                         " extends Base {}\nexport function f" + n + "() { return C" + n + "; }\n");
    write(file("py/p" + n + ".py"), "from .p" + n + " import x\nclass P" + n + "(Base):\n    def m(self):\n        return 1\n");
  }
  write(file("go/empty.go"), "package p\n");  // a file with no symbols
  write(file("big.ts"), std::string(3 << 20, 'x'));
  write(file("grows.ts"), "import { f } from './ts/m1';\nclass G extends Base {}\n");
  write(file("gone.ts"), "export const gone = 2;\n");
  const fs::path db = index_db_path(project());
  auto remove_db = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  };
  // Goes beyond snapshot(): the kept definition counts, the names of all tables, indexes and
  // triggers, the settings of the full-text table and the result of a real full-text search.
  // Tables that were filled as copies and moved over could hold the right rows and still differ in
  // one of these.
  auto everything = [&] {
    std::vector<std::string> out = snapshot();
    for (const char* sql : {"SELECT file_id || ' ' || count FROM definition_counts ORDER BY file_id",
                            "SELECT type || ' ' || name FROM sqlite_master ORDER BY name",
                            "SELECT k || ' ' || v FROM fts_config ORDER BY k",
                            "SELECT rowid FROM fts WHERE fts MATCH 'Base' ORDER BY rowid"}) {
      for (std::string& r : rows(sql)) out.push_back(std::move(r));
    }
    const IndexCounts counts = scan_counts();
    out.push_back(std::to_string(counts.files) + " files " + std::to_string(counts.definitions) + " definitions");
    return out;
  };

  std::vector<std::string> first[2];
  for (ScanWriter writer : {ScanWriter::InPlace, ScanWriter::Auto}) {
    remove_db();
    scan(false, 3, "", writer);
    // The comparison serves as the index: slot 0 holds the in-place result, slot 1 that of Auto.
    first[writer == ScanWriter::Auto] = everything();
  }
  EXPECT_EQ(first[1], first[0]);
  EXPECT_GT(first[0].size(), 150u);

  // Rows from elsewhere, a changed, a grown, a gone and a new file.
  {
    // The block closes this connection before the file is copied below. SQLite moves a write-ahead
    // log into the main file when the last connection closes, and only the main file is copied.
    core::Result<Db> open = open_index_db(db);
    ASSERT_TRUE(open) << open.error();
    ASSERT_TRUE(open->exec("INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (900, 'raw.ts', 1, 'typescript');"
                           "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
                           "VALUES (900, 'r', 'function', 1, 1, 1, '');"
                           "INSERT INTO fts (rowid, content, file, line) VALUES (5, 'from elsewhere', 'x.ts', 1)"));
  }
  write(file("ts/m3.ts"), "export function renamed() {}\n");
  write(file("grows.ts"), std::string(3 << 20, 'y'));
  fs::remove(file("gone.ts"));
  write(file("new.ts"), "import { renamed } from './ts/m3';\nclass N extends G {}\n");
  const fs::path saved = dir_.path() / "saved.db";
  fs::copy_file(db, saved, fs::copy_options::overwrite_existing);

  std::vector<std::string> forced[2];
  for (ScanWriter writer : {ScanWriter::InPlace, ScanWriter::Auto}) {
    remove_db();
    // Both writers start from the same saved rows and the same tree. Without the copy, the second
    // writer would begin with what the first one left.
    fs::copy_file(saved, db);
    scan(true, 3, "", writer);
    scan(true, 3, "", writer);
    forced[writer == ScanWriter::Auto] = everything();
  }
  EXPECT_EQ(forced[1], forced[0]);
  // Makes sure the changes to the tree had an effect, so that the equality above compares more
  // than the first result again.
  EXPECT_NE(forced[0], first[0]);
  // The kept rows of the grown file and the symbols from elsewhere went nowhere.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM inherits WHERE child = 'G'"), std::vector<std::string>{"1"});
  // From here on the queries read what the Auto writer left, as it ran last; the equality above
  // carries the findings over to the in-place writer. Both raw.ts and gone.ts have no file on
  // disk, so their rows must be gone.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM files WHERE rel_path IN ('raw.ts', 'gone.ts')"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM symbols WHERE file_id = 900"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT resolved_file_id IS NOT NULL FROM imports JOIN files ON files.id = imports.file_id "
                 "WHERE rel_path = 'new.ts'"), std::vector<std::string>{"1"});
  // No scratch database stays behind.
  for (const auto& entry : fs::directory_iterator(db.parent_path())) {
    // Besides the database itself, only names that continue it with a hyphen may be there, such as
    // its -wal and -shm files.
    EXPECT_TRUE(entry.path().filename().string().starts_with(db.filename().string() + "-")
                || entry.path() == db) << entry.path();
  }
}

TEST(ScanPaths, SkippedFoldersCountBelowTheProjectOnly) {
  struct Case {
    std::string project, path;
    bool skip;
  };
  // Skipped names that are part of the project's own path do not count, with or without a slash at
  // its end. A path outside the project is judged as a whole, so the "out" in /q/out/a.ts is
  // enough to skip it.
  const std::vector<Case> cases = {
      {"/p", "/p/src/a.ts", false},         {"/p", "/p/node_modules/a.js", true},
      {"/p", "/p/a/dist/b.js", true},       {"/p", "/p/.git/x", true},
      {"/w/out/p", "/w/out/p/src/a.ts", false}, {"/w/target/p/", "/w/target/p/a.rs", false},
      {"/p", "/p/outer/a.ts", false},       {"/p", "/p/./../a.ts", false},
      {"/p", "/q/out/a.ts", true},
  };
  for (const Case& c : cases) EXPECT_EQ(skip_index_dir(c.project, c.path), c.skip) << c.project << " " << c.path;
}

TEST(ScanPaths, RelativePaths) {
  EXPECT_EQ(index_rel_path("/p", "/p/src/a.ts"), "src/a.ts");
  EXPECT_EQ(index_rel_path("/p/", "/p//src/a.ts"), "src/a.ts");
  // "/pq" starts with the text "/p" but is not inside that folder, so the path comes back whole.
  // Below, a backslash becomes a slash, and a byte that is not UTF-8 becomes U+FFFD, written ef bf
  // bd.
  EXPECT_EQ(index_rel_path("/p", "/pq/a.ts"), "/pq/a.ts");
  EXPECT_EQ(index_rel_path("/p", "/p/a\\b.ts"), "a/b.ts");
  EXPECT_EQ(index_rel_path("/p", "/p/\xff.ts"), "\xef\xbf\xbd.ts");
}

TEST(ReadIndexSource, NoLinkNoFifoAndNeverPastTheLimit) {
  quelt_test::TempDir dir;
  write(dir / "a.ts", "0123456789");
  EXPECT_EQ(read_index_source((dir / "a.ts").string()).bytes, "0123456789");
  // The limit is inclusive: ten bytes pass at a limit of 10 and fail at 9. A null issue means that
  // the read succeeded.
  EXPECT_EQ(read_index_source((dir / "a.ts").string(), 10).issue, nullptr);
  // A file that grew past the limit after its size was checked.
  EXPECT_STREQ(read_index_source((dir / "a.ts").string(), 9).issue, kIssueTooLarge);
  // The target is the readable file from above, so the failure comes from the link alone.
  fs::create_symlink(dir / "a.ts", dir / "link.ts");
  EXPECT_STREQ(read_index_source((dir / "link.ts").string()).issue, kIssueReadFailed);
  // A FIFO with no writer would block an open or a read for good.
  ASSERT_EQ(::mkfifo((dir / "pipe.ts").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_STREQ(read_index_source((dir / "pipe.ts").string()).issue, kIssueReadFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(read_index_source((dir / "missing.ts").string()).issue, kIssueReadFailed);
}

}  // namespace
}  // namespace quelt_lib::index
