/*
 * Opens index databases in temporary folders and checks with plain SQL what the schema, the
 * version rule and the helpers leave behind. A typical test opens the file, changes rows or the
 * version through exec, and reads one column back through texts, so that results compare as lists
 * of strings. Handles on one path share only the file, and opening it again is how the tests learn
 * which rows survive. One test makes the opening fail on purpose, and the last looks only at how a
 * project path becomes a file name.
 */
#include "index/index_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/index_rpc.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;

// Reads the first column only and turns SQL NULL into the word NULL, so both can be compared as
// text. If the statement cannot be prepared, the failure is recorded and the list stays empty.
std::vector<std::string> texts(Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  while (stmt && *stmt->step() == Step::Row) out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
  return out;
}

void exec(Db& db, const std::string& sql) {
  core::Status s = db.exec(sql);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
  ASSERT_TRUE(s) << s.error();
}

class IndexDbTest : public ::testing::Test {
 protected:
  // The nested folders do not exist at first, so opening the database has to create them.
  std::filesystem::path path() const { return dir_ / "nested/index/p.db"; }
  // Each call makes a new connection to the same file, which is moved out of the result to the
  // caller.
  Db open() {
    core::Result<Db> db = open_index_db(path());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  quelt_test::TempDir dir_;
};

TEST_F(IndexDbTest, ANewFileGetsTheWholeSchemaAtVersionFiveWithWriterSettings) {
  Db db = open();
  EXPECT_EQ(*db.user_version(), 5);
  // SQLite keeps the full-text index in helper tables named fts_ and a suffix. The pattern hides
  // those, but not fts itself.
  EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'fts_%' ORDER BY name"),
            (std::vector<std::string>{"definition_counts", "files", "fts", "imports", "inherits", "meta", "parse_issues", "symbols"}));
  // The name filter leaves out the indexes that SQLite creates by itself for keys and unique
  // columns.
  EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_imports_file", "idx_imports_resolved", "idx_inherits_child",
                                      "idx_inherits_file", "idx_inherits_parent", "idx_symbols_def", "idx_symbols_file",
                                      "idx_symbols_name"}));
  EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite reports this setting as a number, and 1 means NORMAL. The busy timeout further down is
  // in milliseconds.
  EXPECT_EQ(texts(db, "PRAGMA synchronous"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts(db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts(db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  exec(db, "INSERT INTO fts (content, file, line) VALUES ('abcdef', 'a.ts', 1)");
  // The query is the middle of a word. A tokenizer that stores whole words would find nothing
  // here.
  EXPECT_EQ(texts(db, "SELECT file FROM fts WHERE fts MATCH 'bcd'"), std::vector<std::string>{"a.ts"});
}

TEST_F(IndexDbTest, AnyOtherVersionLosesEveryRowAndEndsAtFive) {
  // One version below and one above the current one: a file from a newer program is emptied just
  // like an old one.
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    {
      Db db = open();
      exec(db, "INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('a.ts', 1, 'typescript')");
      exec(db, "INSERT INTO parse_issues VALUES ('b.ts', 'ts', 'too_large')");
      exec(db, "INSERT INTO meta VALUES ('last_scan_ms', '7')");
      exec(db, "INSERT INTO fts (content, file, line) VALUES ('abcdef', 'a.ts', 1)");
      // The version is changed last, and the block then closes the connection, so the next opening
      // meets a filled file with a foreign version.
      exec(db, "PRAGMA user_version = " + std::to_string(version));
    }
    Db db = open();
    EXPECT_EQ(*db.user_version(), 5);
    for (const char* table : {"files", "parse_issues", "meta", "fts"}) {
      EXPECT_EQ(texts(db, std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::string>{"0"}) << table;
    }
  }
  // At version 5 the rows stay.
  {
    Db db = open();
    exec(db, "INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('kept.ts', 1, 'typescript')");
  }
  Db db = open();
  EXPECT_EQ(texts(db, "SELECT rel_path FROM files"), std::vector<std::string>{"kept.ts"});
}

TEST_F(IndexDbTest, DeletingAFileCascadesAndClearsLinksButLeavesItsFullTextRows) {
  Db db = open();
  exec(db, "INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'a.ts', 1, 'typescript'), "
           "(2, 'b.ts', 1, 'typescript')");
  exec(db, "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
           "VALUES (1, 'f', 'function', 1, 1, 1, 'function f()')");
  // The two files import each other. Deleting file 1 removes its own import, while the import of
  // file 2 stays and only loses its link.
  exec(db, "INSERT INTO imports (file_id, module, resolved_file_id) VALUES (1, './b', 2), (2, './a', 1)");
  exec(db, "INSERT INTO inherits (file_id, child, parent) VALUES (1, 'A', 'B')");
  exec(db, "INSERT INTO fts (content, file, line) VALUES ('function f()', 'a.ts', 1)");
  exec(db, "DELETE FROM files WHERE id = 1");
  EXPECT_EQ(texts(db, "SELECT COUNT(*) FROM symbols"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts(db, "SELECT COUNT(*) FROM inherits"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts(db, "SELECT module || ':' || IFNULL(resolved_file_id, 'NULL') FROM imports"),
            std::vector<std::string>{"./a:NULL"});
  // fts is a virtual table and cannot take part in foreign keys, so no cascade reaches its rows.
  // They have to be deleted separately.
  EXPECT_EQ(texts(db, "SELECT file FROM fts"), std::vector<std::string>{"a.ts"});
}

TEST_F(IndexDbTest, AnIssueIsReplacedAndCountsNeverFail) {
  Db db = open();
  ASSERT_TRUE(record_parse_issue(db, "big.ts", "ts", "too_large"));
  // The same path again replaces the reason, so a file has at most one issue.
  ASSERT_TRUE(record_parse_issue(db, "big.ts", "ts", "read_failed"));
  EXPECT_EQ(texts(db, "SELECT rel_path || ' ' || lang || ' ' || reason FROM parse_issues"),
            std::vector<std::string>{"big.ts ts read_failed"});
  exec(db, "INSERT INTO files (id, rel_path, mtime_ms, lang) VALUES (1, 'a.ts', 1, 'typescript'), "
           "(2, 'b.ts', 1, 'typescript')");
  // One definition and one call; only the row with is_def set may be counted.
  exec(db, "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
           "VALUES (1, 'f', 'function', 1, 1, 1, ''), (1, 'g', 'call', 0, 1, 1, '')");
  IndexCounts counts = index_counts(db);
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.definitions, 1u);
  // With the table gone its count falls back to 0, and the file count is still right. The result
  // has no error to check.
  exec(db, "DROP TABLE symbols");
  counts = index_counts(db);
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.definitions, 0u);
}

TEST_F(IndexDbTest, AFullTextTableThatCannotBeCreatedFailsWithItsOwnText) {
  {
    // Opened directly, because open_index_db would build its own schema and leave no room for the
    // clash.
    core::Result<Db> raw = Db::open(dir_ / "taken.db");
    ASSERT_TRUE(raw);
    // An index already holds the name, and version 5 keeps the tables from being dropped.
    exec(*raw, "CREATE TABLE t (x); CREATE INDEX fts ON t(x); PRAGMA user_version = 5;");
  }
  core::Result<Db> db = open_index_db(dir_ / "taken.db");
  ASSERT_FALSE(db);
  // Tables and indexes share one set of names in SQLite. Its own message follows the fixed prefix.
  EXPECT_EQ(db.error(), std::string(kFtsCreateFailed) + "there is already an index named fts");
}

TEST(IndexDbPath, TheHashOfThePathTextAsGiven) {
  quelt_test::TempHome home;
  std::filesystem::path a = index_db_path("/Users/a/p");
  std::filesystem::path b = index_db_path("/Users/a/p/");
  // The path is not normalized before hashing, so a caller must spell a project the same way each
  // time to reach the same index.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), home.data_home() / "quelt" / "index");
  // Sixteen characters of hash and three for ".db".
  EXPECT_EQ(a.filename().string().size(), 16u + 3u);
  EXPECT_EQ(a.extension(), ".db");
}

}  // namespace
}  // namespace quelt_lib::index
