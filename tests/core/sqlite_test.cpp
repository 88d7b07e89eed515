/*
 * Tests the SQLite wrapper against real database files in a temporary folder. A Db opens a
 * connection, prepare() gives a Stmt that is bound, stepped and read column by column, and a
 * Transaction groups writes until commit. Failures come back as results carrying SQLite's own
 * message. Several tests close a connection at the end of an inner block and open the same path
 * again, so what they then see has come from the file.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_home.hpp"

namespace {

using namespace quelt_lib::core;
using namespace quelt_lib::core::sqlite;

class Sqlite : public ::testing::Test {
 protected:
  // Each call opens another connection to the same file, which lets one test hold two at once.
  // EXPECT is used because a fatal gtest check needs a function returning void.
  Db open_db(const Db::Options& options = {}) {
    auto db = Db::open(path_, options);
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
  }
  // A fatal failure in here ends only this helper; the calling test is marked failed but continues
  // with its next line.
  void must(const Status& s) { ASSERT_TRUE(s.ok()) << s.error(); }

  quelt_test::TempDir dir_;
  // Must be declared after dir_, since members are initialized in order of declaration and this
  // one uses it.
  std::filesystem::path path_ = dir_ / "test.db";
};

TEST_F(Sqlite, BindAndReadEveryKindOfValue) {
  Db db = open_db();
  must(db.exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.ok()) << ins.error();
  // The length is given so that the embedded NUL does not end the string: four bytes for "a", NUL,
  // "b" and the space, then three for each of the two Chinese characters, 10 in all.
  const std::string text_with_nul("a\0b 中文", 10);
  const std::string blob("\x00\xff\x01", 3);
  // Parameters are numbered from 1, while the columns read below start at 0. The value 2^40 does
  // not fit 32 bits, so a narrowing bind or read would show up.
  ins->bind(1, int64_t{1} << 40).bind(2, 2.5).bind(3, text_with_nul).bind_blob(4, blob).bind_null(5);
  must(ins->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto sel = db.prepare("SELECT i, d, s, b, n FROM t");
  ASSERT_TRUE(sel.ok()) << sel.error();
  auto step = sel->step();
  ASSERT_TRUE(step.ok()) << step.error();
  ASSERT_EQ(*step, Step::Row);
  EXPECT_EQ(sel->column_int(0), int64_t{1} << 40);
  EXPECT_EQ(sel->column_double(1), 2.5);
  EXPECT_EQ(sel->column_text(2), text_with_nul);
  EXPECT_EQ(sel->column_blob(3), blob);
  EXPECT_TRUE(sel->column_is_null(4));
  EXPECT_EQ(sel->column_text_opt(4), std::nullopt);
  EXPECT_EQ(sel->column_text_opt(2), text_with_nul);
  EXPECT_EQ(*sel->step(), Step::Done);
}

// SQLite stores NULL when text is bound through a null pointer, and a default string_view has one.
// Both the copying and the borrowed bind must therefore turn it into an empty string, one row
// each.
TEST_F(Sqlite, EmptyTextAndBlobAreNotNull) {
  Db db = open_db();
  must(db.exec("CREATE TABLE t(s TEXT, b BLOB)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins.ok());
  ins->bind(1, std::string_view()).bind_blob(2, "");
  must(ins->run());
  ins->bind_borrowed(1, std::string_view()).bind_blob(2, "");
  must(ins->run());
  auto sel = db.prepare("SELECT s IS NULL, b IS NULL, typeof(s), length(b) FROM t");
  ASSERT_TRUE(sel.ok());
  for (int row = 0; row < 2; ++row) {
    ASSERT_EQ(*sel->step(), Step::Row);
    EXPECT_EQ(sel->column_int(0), 0);
    EXPECT_EQ(sel->column_int(1), 0);
    EXPECT_EQ(sel->column_text(2), "text");
    EXPECT_EQ(sel->column_int(3), 0);
  }
}

TEST_F(Sqlite, StatementIsReusedAfterRunAndReset) {
  Db db = open_db();
  must(db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins.ok());
  const std::vector<std::pair<std::string, int>> rows = {{"a", 1}, {"b", 2}, {"c", 3}};
  // There is no reset between the rows: after a successful run() the statement can be bound and
  // run again at once.
  for (const auto& [k, v] : rows) must(ins->bind(1, k).bind(2, v).run());

  auto sel = db.prepare("SELECT k, v FROM t WHERE v >= ? ORDER BY k");
  ASSERT_TRUE(sel.ok());
  for (int min : {1, 2, 3, 4}) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so the reset must
    // come before the new bound value.
    must(sel->reset());
    sel->bind(1, min);
    std::vector<std::pair<std::string, int>> got;
    for (;;) {
      auto step = sel->step();
      ASSERT_TRUE(step.ok()) << step.error();
      if (*step == Step::Done) break;
      // The text is stored in a std::string before the next step, which may invalidate the memory
      // SQLite returned for the column.
      got.emplace_back(sel->column_text(0), static_cast<int>(sel->column_int(1)));
    }
    // Skips the rows whose value is below min: 2 skips one and leaves b and c, while 4 skips three
    // and expects an empty result.
    const std::vector<std::pair<std::string, int>> expected(rows.begin() + std::min(min - 1, 3), rows.end());
    EXPECT_EQ(got, expected) << min;
  }
}

TEST_F(Sqlite, ErrorsCarrySqliteMessages) {
  Db db = open_db();
  must(db.exec("CREATE TABLE t(k TEXT UNIQUE)"));

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");

  auto exec = db.exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error(), "no such table: missing");

  auto ins = db.prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(ins.ok());
  must(ins->bind(1, "same").run());
  auto dup = ins->bind(1, "same").run();
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.k");

  // A bind that fails is not lost: the next step reports it.
  must(ins->reset());
  // The statement has one parameter, so index 5 is out of range. The valid bind that follows must
  // not cover up the earlier error.
  auto out_of_range = ins->bind(5, "x").bind(1, "other").step();
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error(), "column index out of range");
  // The reset also clears the remembered bind error; without that the next run would report it
  // again.
  must(ins->reset());
  must(ins->bind(1, "other").run());

  // SQLite compiles such text successfully into no statement at all. The wrapper makes it an
  // error, so a caller does not get a Stmt with nothing to run.
  for (const char* empty : {"", "  ", "-- only a comment"}) {
    auto none = db.prepare(empty);
    EXPECT_FALSE(none.ok()) << empty;
  }
}

TEST_F(Sqlite, OpenOptions) {
  Db::Options no_create;
  no_create.create = false;
  auto missing = Db::open(path_, no_create);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unable to open database file");

  Db::Options read_only;
  read_only.read_only = true;
  // Opening for reading must not create the file as a side effect, which the next line confirms.
  EXPECT_FALSE(Db::open(path_, read_only).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));

  {
    Db db = open_db();
    must(db.exec("CREATE TABLE t(x)"));
  }
  auto ro = Db::open(path_, read_only);
  ASSERT_TRUE(ro.ok()) << ro.error();
  // Opening read-only succeeds on an existing file; the refusal comes only when something is
  // written.
  auto write = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(Sqlite, UserVersionPersists) {
  {
    Db db = open_db();
    auto v = db.user_version();
    ASSERT_TRUE(v.ok()) << v.error();
    // SQLite gives a new database version 0, so a caller can tell a fresh file from one it has
    // already stamped.
    EXPECT_EQ(*v, 0);
    must(db.set_user_version(7));
  }
  Db db = open_db();
  EXPECT_EQ(*db.user_version(), 7);
}

TEST_F(Sqlite, UserVersionRoundTripsEveryIntValue) {
  // SQLite keeps this number as a signed 32-bit integer, so both ends of the range must survive.
  // Zero comes after -1, so reading 0 proves it was written and is not just the initial value.
  for (int v : {1, -1, 0, INT32_MAX, INT32_MIN}) {
    {
      Db db = open_db();
      must(db.set_user_version(v));
    }
    Db db = open_db(Db::Options::reader());
    auto read = db.user_version();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, v);
  }
}

TEST_F(Sqlite, ReaderOptionsNeverCreateAFile) {
  auto missing = Db::open(dir_ / "missing.db", Db::Options::reader(kForeignBusyTimeoutMs));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
  auto made = Db::open(dir_ / "made.db", Db::Options::writable(kShortBusyTimeoutMs));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "made.db"));
}

// The first transaction leaves its block uncommitted and its row must vanish. The final query then
// gives "2"; a rollback that did not happen would give "1,2".
TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
  Db db = open_db();
  must(db.exec("CREATE TABLE t(x)"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok()) << tx.error();
    must(db.exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok()) << tx.error();
    must(db.exec("INSERT INTO t VALUES (2)"));
    must(tx->commit());
    EXPECT_FALSE(tx->commit().ok());  // already over
  }
  auto sel = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(*sel->step(), Step::Row);
  EXPECT_EQ(sel->column_text(0), "2");
}

TEST_F(Sqlite, BeginImmediateTakesTheWriteLock) {
  Db first = open_db();
  must(first.exec("CREATE TABLE t(x)"));
  Db::Options impatient;
  // No waiting: a held lock is reported at once instead of after a timeout.
  impatient.busy_timeout_ms = 0;
  Db second = open_db(impatient);

  auto tx = Transaction::begin(first);
  ASSERT_TRUE(tx.ok()) << tx.error();
  // Neither side has written anything inside its transaction yet, so the conflict shows that begin
  // itself takes the write lock. A deferred BEGIN would succeed here.
  auto blocked = Transaction::begin(second);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "database is locked");
  must(tx->commit());
  auto now_free = Transaction::begin(second);
  EXPECT_TRUE(now_free.ok()) << now_free.error();
}

TEST_F(Sqlite, MovedHandlesStayUsable) {
  Db a = open_db();
  Db b = std::move(a);
  // Two statements in one string: exec must run both, or the query below finds no row.
  must(b.exec("CREATE TABLE t(x); INSERT INTO t VALUES (42);"));
  auto s1 = b.prepare("SELECT x FROM t");
  ASSERT_TRUE(s1.ok());
  Stmt s2 = std::move(s1).value();
  ASSERT_EQ(*s2.step(), Step::Row);
  EXPECT_EQ(s2.column_int(0), 42);
}

}  // namespace
