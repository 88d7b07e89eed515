// The in-memory name index behind search_symbols against the statement it stands for: the same
// rows in the same order for queries of every sort, and again after the indexer wrote the file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index_fixture.hpp"

namespace quelt_lib::index {
namespace {

using quelt_test::IndexFixture;

std::string rows_text(const std::vector<SymbolHit>& hits) {
  std::string out;
  for (const SymbolHit& h : hits) {
    out += h.name + "|" + h.kind + "|" + h.file + "|" + std::to_string(h.line) + "-" + std::to_string(h.endLine) +
           "|" + h.signature + "\n";
  }
  return out;
}

struct Query {
  std::string query;
  std::optional<std::string> kind;
  uint32_t limit;
};

// Index and statement on the same connection, for each query; returns the index's rows.
void expect_same_rows(IndexConnection& index, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    const std::string label = "query '" + q.query + "' kind " + q.kind.value_or("-") + " limit " + std::to_string(q.limit);
    core::Result<std::vector<SymbolHit>> want = search_symbols_query(index.db(), q.query, q.kind, q.limit);
    core::Result<std::vector<SymbolHit>> got = index.search_symbols(q.query, q.kind, q.limit);
    ASSERT_TRUE(want) << want.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(rows_text(*got), rows_text(*want)) << label;
  }
}

void fill(IndexFixture& fx) {
  int line = 1;
  const auto def = [&](const std::string& file, const std::string& name, const std::string& kind = "function") {
    fx.def(file, name, kind, line, line + 2, "sig " + name);
    ++line;
  };
  // Ties: one name in several files and twice in one, defined out of path order.
  def("z/last.rs", "parse");
  def("a/first.rs", "parse");
  def("a/first.rs", "parse", "method");
  def("m/mid.rs", "Parse");
  def("m/mid.rs", "PARSE_ALL");
  def("m/mid.rs", "parse_all");
  def("m/mid.rs", "parsexall");
  def("m/mid.rs", "reparse");
  def("m/mid.rs", "reParser", "class");
  // The characters LIKE treats specially, as names.
  def("w/wild.rs", "p%q");
  def("w/wild.rs", "pxq");
  def("w/wild.rs", "back\\slash");
  def("w/wild.rs", "backxslash");
  def("w/wild.rs", "under_score");
  // Non-ASCII: LIKE folds ASCII letters only and compares the rest as they are.
  def("u/uni.rs", "Äpfel");
  def("u/uni.rs", "äpfel");
  def("u/uni.rs", "ÄPFEL");
  def("u/uni.rs", "größe");
  def("u/uni.rs", "解析器");
  def("u/uni.rs", "解析");
  def("u/uni.rs", "x解析Parse");
  def("u/uni.rs", "Ωmega");
  def("u/uni.rs", "ωmega");
  fx.ref("a/first.rs", "parse", 40);  // references never count
  fx.ref("a/first.rs", "Äpfel", 41);
}

const std::vector<Query> kQueries = {
    {"parse", std::nullopt, 30},
    {"PARSE", std::nullopt, 30},
    {"Parse", std::nullopt, 30},
    {"parse", std::nullopt, 2},
    {"parse", std::nullopt, 0},
    {"parse", std::string("method"), 30},
    {"parse", std::string("class"), 30},
    {"parse", std::string(""), 30},
    {"parse", std::string("nothing"), 30},
    {"e_a", std::nullopt, 30},
    {"_", std::nullopt, 30},
    {"%", std::nullopt, 30},
    {"p%", std::nullopt, 30},
    {"p_q", std::nullopt, 30},
    {"\\", std::nullopt, 30},
    {"k\\s", std::nullopt, 30},
    {"", std::nullopt, 30},
    {"", std::nullopt, 3},
    {"", std::nullopt, 10000},
    {"äpfel", std::nullopt, 30},
    {"ÄPFEL", std::nullopt, 30},
    {"pfel", std::nullopt, 30},
    {"PFEL", std::nullopt, 30},
    {"GRÖSSE", std::nullopt, 30},
    {"größe", std::nullopt, 30},
    {"解析", std::nullopt, 30},
    {"析P", std::nullopt, 30},
    {"析p", std::nullopt, 30},
    {"ΩMEGA", std::nullopt, 30},
    {"mega", std::nullopt, 30},
    {"absent", std::nullopt, 30},
    {std::string("pa\0rse", 6), std::nullopt, 30},
};

TEST(NameIndex, GivesTheStatementsRowsInItsOrder) {
  IndexFixture fx;
  fill(fx);
  IndexConnection index(fx.reader());
  expect_same_rows(index, kQueries);
}

TEST(NameIndex, FollowsTheIndexerBetweenCalls) {
  IndexFixture fx;
  fill(fx);
  IndexConnection index(fx.reader());
  expect_same_rows(index, kQueries);

  // The writer adds, removes and renames while the connection stays open.
  fx.def("b/new.rs", "parse", "function", 1, 1, "new");
  fx.def("b/new.rs", "parsing", "function", 2, 2);
  fx.exec("DELETE FROM symbols WHERE name = 'reparse'");
  fx.exec("UPDATE symbols SET name = 'PaRsE' WHERE name = 'Parse'");
  fx.exec("DELETE FROM symbols WHERE file_id = " + std::to_string(fx.file("z/last.rs")));
  expect_same_rows(index, kQueries);
  ASSERT_TRUE(index.search_symbols("parsing", std::nullopt, 30));
  EXPECT_EQ(index.search_symbols("parsing", std::nullopt, 30)->size(), 1u);

  // A forced scan empties the tables and fills them again in one go.
  fx.exec("BEGIN; DELETE FROM symbols; COMMIT");
  EXPECT_TRUE(index.search_symbols("parse", std::nullopt, 30)->empty());
  fill(fx);
  expect_same_rows(index, kQueries);
}

TEST(NameIndex, NamesLikeComparesOtherwiseAreLeftToTheStatement) {
  // LIKE reads U+FFFE and U+FFFF as U+FFFD, and a name cut by NUL as its first part.
  IndexFixture fx;
  fill(fx);
  fx.def("odd.rs", "a\xEF\xBF\xBE" "b", "function", 1, 1);
  fx.def("odd.rs", "c\xEF\xBF\xBD" "d", "function", 2, 2);
  fx.exec("INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) VALUES (" +
          std::to_string(fx.file("odd.rs")) + ", CAST(X'6E756C00706172736531' AS TEXT), 'function', 1, 3, 3, '')");
  IndexConnection index(fx.reader());
  std::vector<Query> queries = kQueries;
  queries.push_back({"\xEF\xBF\xBD", std::nullopt, 30});
  queries.push_back({"a\xEF\xBF\xBF" "b", std::nullopt, 30});
  queries.push_back({"nul", std::nullopt, 30});
  expect_same_rows(index, queries);
}

TEST(NameIndex, ManyNamesKeepTheLimitAndTheOrderOfTies) {
  IndexFixture fx;
  // 700 definitions across files in reverse path order, many with one name.
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
          "INSERT INTO files (id, rel_path, mtime_ms, lang) SELECT i, printf('f%04d.rs', 1000 - i), 0, 'rust' FROM n");
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
          "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
          "SELECT 701 - i, CASE i % 3 WHEN 0 THEN 'item' WHEN 1 THEN 'Item' || (i % 7) ELSE 'an_item' || i END, "
          "CASE i % 2 WHEN 0 THEN 'function' ELSE 'struct' END, 1, i, i, '' FROM n");
  IndexConnection index(fx.reader());
  expect_same_rows(index, {{"item", std::nullopt, 500},
                           {"item", std::nullopt, 30},
                           {"ITEM", std::nullopt, 10000},
                           {"item", std::string("struct"), 500},
                           {"tem1", std::nullopt, 500},
                           {"", std::nullopt, 500},
                           {"_item", std::nullopt, 7}});
}

}  // namespace
}  // namespace quelt_lib::index
