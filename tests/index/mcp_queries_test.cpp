// The index tools' bodies on small indexes built for each behaviour: ranking and limits, LIKE
// escaping, source placeholders, confidence and its sort, callees, grouping and coverage.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index_fixture.hpp"

namespace quelt_lib::index {
namespace {

using quelt_test::IndexFixture;

// Each test fills an IndexFixture with rows, opens a reader on it and compares what the query
// functions return, often as whole JSON text so that key order counts too. ok() unwraps a result:
// an error is recorded as a failure and replaced by a default value, so the test carries on with
// an empty answer. names() and refs() flatten hits into strings, which checks order and content in
// one comparison. Most tests write their rows before opening the reader; the last one writes
// afterwards on purpose.
template <class T>
T ok(core::Result<T> r) {
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : T();
}

std::vector<std::string> names(const std::vector<SymbolHit>& hits) {
  std::vector<std::string> out;
  for (const SymbolHit& h : hits) out.push_back(h.name + "@" + h.file);
  return out;
}

// Binary mode keeps "\r\n" and invalid bytes exactly as given. The stream is a temporary, so the
// file is flushed and closed by the end of the statement.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SymbolQueries, RankingEscapingKindsAndLimits) {
  IndexFixture fx;
  fx.def("a.rs", "parse_all", "function", 1, 2);
  fx.def("a.rs", "Parse", "struct", 3, 4);
  fx.def("a.rs", "parse", "function", 5, 6);
  fx.def("b.rs", "parse", "method", 1, 1);
  fx.def("a.rs", "reparse", "function", 7, 8);
  fx.def("a.rs", "parsexall", "function", 9, 9);
  fx.def("a.rs", "p%q", "function", 10, 10);
  fx.def("a.rs", "pxq", "function", 11, 11);
  fx.ref("a.rs", "parse", 20);  // references never count
  core::sqlite::Db db = fx.reader();

  // Exact names lead, then names that start with the query, shorter first, then names that merely
  // contain it. That is why "reparse" with 7 letters comes after "parse_all" with 9. Case is
  // ignored for matching, but "Parse" is not an exact match and follows both "parse" rows.
  EXPECT_EQ(names(ok(search_symbols_query(db, "parse", std::nullopt, 30))),
            (std::vector<std::string>{"parse@a.rs", "parse@b.rs", "Parse@a.rs", "parse_all@a.rs", "parsexall@a.rs",
                                      "reparse@a.rs"}));
  // As a LIKE wildcard the underscore would also match "parsexall" through "exa" and "reparse"
  // through "epa"; escaped, it matches only itself.
  EXPECT_EQ(names(ok(search_symbols_query(db, "e_a", std::nullopt, 30))), std::vector<std::string>{"parse_all@a.rs"});
  EXPECT_EQ(names(ok(search_symbols_query(db, "p%", std::nullopt, 30))), std::vector<std::string>{"p%q@a.rs"});
  EXPECT_EQ(names(ok(search_symbols_query(db, "parse", std::string("method"), 30))),
            std::vector<std::string>{"parse@b.rs"});
  // An empty kind is a filter that no row meets, unlike nullopt, which means no filter.
  EXPECT_TRUE(ok(search_symbols_query(db, "parse", std::string(""), 30)).empty());
  // A limit of 0 is raised to 1.
  EXPECT_EQ(ok(search_symbols_query(db, "", std::nullopt, 0)).size(), 1u);
  // The empty query: every definition is a prefix match, the shortest names first.
  EXPECT_EQ(names(ok(search_symbols_query(db, "", std::nullopt, 3))),
            (std::vector<std::string>{"p%q@a.rs", "pxq@a.rs", "Parse@a.rs"}));

  EXPECT_EQ(names(ok(goto_definition_query(db, "parse", std::nullopt))),
            (std::vector<std::string>{"parse@a.rs", "parse@b.rs"}));
  // Going to a definition compares names with their case, where the search above does not.
  EXPECT_TRUE(ok(goto_definition_query(db, "PARSE", std::nullopt)).empty());
}

TEST(SymbolQueries, SearchStaysWithinFiveHundredAndScansNamesWithoutTheDefinitionIndex) {
  IndexFixture fx;
  // The recursive query makes 600 definitions, name1 to name600, in one statement, enough to go
  // past the cap of 500.
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
          "INSERT INTO symbols (file_id, name, kind, is_def, start_line, end_line, signature) "
          "SELECT " + std::to_string(fx.file("x.rs")) + ", 'name' || i, 'function', 1, i, i, '' FROM n");
  core::sqlite::Db db = fx.reader();
  EXPECT_EQ(ok(search_symbols_query(db, "name", std::nullopt, 10000)).size(), 500u);
  // The unary plus turns is_def into an expression that SQLite will not look up in an index, so
  // the planner cannot choose idx_symbols_def for it. Column 3 of the plan rows is the readable
  // detail text searched below.
  auto plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT f.rel_path FROM symbols s JOIN files f ON f.id = s.file_id "
      "WHERE +s.is_def = 1 AND s.name LIKE ?1 ESCAPE '\\'");
  ASSERT_TRUE(plan) << plan.error();
  std::string details;
  while (*plan->step() == core::sqlite::Step::Row) details += plan->column_text(3) + "\n";
  EXPECT_EQ(details.find("idx_symbols_def"), std::string::npos) << details;
}

TEST(SymbolQueries, NoStatementWalksTheDefinitionFlagsIndex) {
  // The flag's two values make its index a walk over half the table; every statement of every
  // tool, kept prepared on the connection, is asked for its plan.
  IndexFixture fx;
  fx.def("a.rs", "parse", "function", 1, 5);
  fx.ref("a.rs", "helper", 2);
  fx.import("b.rs", "./a", "a.rs");
  fx.inherit("a.rs", "Child", "Parent");
  IndexConnection index(fx.reader());
  core::sqlite::Db& db = index.db();
  // Only success is checked in these calls. They are here to get the statements prepared, and the
  // kind and path filters are given both absent and present so that a statement used by one form
  // only is covered as well.
  EXPECT_TRUE(index.search_symbols("par", std::nullopt, 30));
  EXPECT_TRUE(search_symbols_query(db, "par", std::nullopt, 30));
  EXPECT_TRUE(search_symbols_query(db, "par", std::string("function"), 30));
  EXPECT_TRUE(symbol_source_query(db, fx.root().string(), "parse", std::string("function"), std::nullopt));
  EXPECT_TRUE(file_outline_query(db, "a.rs"));
  EXPECT_TRUE(call_hierarchy_query(db, "parse"));
  EXPECT_TRUE(search_text_query(db, "parse", 10));
  EXPECT_TRUE(who_imports_query(db, "a.rs"));
  EXPECT_TRUE(module_graph_query(db, std::nullopt));
  EXPECT_TRUE(module_graph_query(db, std::string("b.rs")));
  EXPECT_TRUE(type_hierarchy_query(db, "Child"));
  EXPECT_TRUE(index_coverage_query(db));

  int statements = 0;
  // SQLite hands out the connection's prepared statements one after another, a null pointer asking
  // for the first. This finds the real SQL of the tools without copying it into the test.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s; s = sqlite3_next_stmt(db.raw(), s)) {
    const std::string sql = sqlite3_sql(s);
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    ASSERT_TRUE(plan) << plan.error();
    std::string details;
    while (*plan->step() == core::sqlite::Step::Row) details += plan->column_text(3) + "\n";
    EXPECT_EQ(details.find("idx_symbols_def"), std::string::npos) << sql << "\n" << details;
    ++statements;
  }
  // A walk over no statements would pass without checking anything, so this floor shows that the
  // statements did stay prepared on the connection.
  EXPECT_GE(statements, 15);
}

TEST(SymbolQueries, OutlinesMatchPathsAndSuffixes) {
  IndexFixture fx;
  // The later line is inserted first, so the outline has to sort by start line to give "first"
  // before "second".
  fx.def("src/a.rs", "second", "function", 9, 9);
  fx.def("src/a.rs", "first", "function", 1, 2);
  fx.def("lib/a.rs", "middle", "function", 5, 5);
  // "xa.rs" ends in "a.rs" but not after a slash, so it must not show up when "a.rs" is asked for.
  fx.def("xa.rs", "other", "function", 1, 1);
  core::sqlite::Db db = fx.reader();
  const std::vector<std::string> src{"first@src/a.rs", "second@src/a.rs"};
  EXPECT_EQ(names(ok(file_outline_query(db, "src/a.rs"))), src);
  EXPECT_EQ(names(ok(file_outline_query(db, "././src/a.rs"))), src);
  EXPECT_EQ(names(ok(file_outline_query(db, "src\\a.rs"))), src);
  // A bare file name matches in several folders, and the hits are merged by start line: 1 from
  // src, 5 from lib, 9 from src.
  EXPECT_EQ(names(ok(file_outline_query(db, "a.rs"))),
            (std::vector<std::string>{"first@src/a.rs", "middle@lib/a.rs", "second@src/a.rs"}));
  EXPECT_TRUE(ok(file_outline_query(db, "")).empty());
  // The leading "./" is taken off before backslashes become slashes, so one that only appears
  // through the conversion stays.
  EXPECT_EQ(normalize_query_path(".\\a"), "./a");
  EXPECT_EQ(normalize_query_path("./"), "");
  // The backslash is the escape character itself and must be doubled too; other characters,
  // multibyte ones included, pass through.
  EXPECT_EQ(escape_like_pattern("a%b_c\\d页"), "a\\%b\\_c\\\\d页");
}

TEST(SymbolQueries, SourceSnippetsAndTheirPlaceholders) {
  IndexFixture fx;
  write(fx.root() / "src/ok.rs", "l1\r\nl2\r\nl3\r\nl4");
  write(fx.root() / "src/bin.rs", "a\xff\n");
  write(fx.root() / "src/big.rs", std::string(kSourceFileLimit + 1, 'x'));
  // The parts add up to exactly kSourceFileLimit bytes, the largest file still read, and its
  // second line is "z". The file above is one byte larger and gets the placeholder.
  write(fx.root() / "src/edge.rs", std::string(kSourceFileLimit - 2, 'y') + "\nz");
  fx.def("src/ok.rs", "f", "function", 2, 3);
  fx.def("src/ok.rs", "back", "function", 3, 1);  // end before start: the start line alone
  fx.def("src/ok.rs", "zero", "function", 0, 0);
  fx.def("src/ok.rs", "tail", "function", 4, 9);
  fx.def("src/ok.rs", "past", "function", 7, 8);
  // This file is never written, so the index knows it but the disk does not.
  fx.def("src/gone.rs", "g", "function", 1, 1);
  fx.def("src/bin.rs", "b", "function", 1, 1);
  fx.def("src/big.rs", "big", "function", 1, 1);
  fx.def("src/edge.rs", "edge", "function", 2, 2);
  // The same name in 25 files, m10.rs to m34.rs, goes past the cap of 20 sources in one answer.
  for (int i = 0; i < 25; ++i) fx.def("m" + std::to_string(10 + i) + ".rs", "many", "function", 1, 1);
  core::sqlite::Db db = fx.reader();
  const std::string root = fx.root().string();
  // Takes the source of the first hit. An error object is returned as its JSON text, so a failed
  // lookup shows its message in the comparison.
  const auto source = [&](const std::string& name) {
    core::json::ordered_json out = ok(symbol_source_query(db, root, name, std::nullopt, std::nullopt));
    return out.is_array() && !out.empty() ? out[0]["source"].get<std::string>() : out.dump();
  };
  EXPECT_EQ(source("f"), "l2\nl3");
  EXPECT_EQ(source("back"), "l3");
  EXPECT_EQ(source("zero"), "l1");
  EXPECT_EQ(source("tail"), "l4");
  EXPECT_EQ(source("past"), kSourceLineOutOfRange);
  EXPECT_EQ(source("g"), kSourceMissing);
  EXPECT_EQ(source("b"), kSourceNotText);
  EXPECT_EQ(source("big"), kSourceTooLarge);
  EXPECT_EQ(source("edge"), "z");
  core::json::ordered_json zero = ok(symbol_source_query(db, root, "zero", std::nullopt, std::nullopt));
  EXPECT_EQ(zero[0]["startLine"], 0);
  EXPECT_EQ(zero.dump(), R"([{"file":"src/ok.rs","startLine":0,"endLine":0,"kind":"function","source":"l1"}])");
  EXPECT_EQ(ok(symbol_source_query(db, root, "many", std::nullopt, std::nullopt)).size(), 20u);
  EXPECT_EQ(ok(symbol_source_query(db, root, "many", std::nullopt, std::string("./m12.rs"))).size(), 1u);
  // A path that is empty or matches no file is not dropped as a filter; it gives the same error as
  // an unknown name.
  for (const std::optional<std::string>& path : {std::optional<std::string>(""), std::optional<std::string>("x.rs")}) {
    EXPECT_EQ(ok(symbol_source_query(db, root, "many", std::nullopt, path)).dump(), R"({"error":"未找到定义: many"})");
  }
  EXPECT_EQ(ok(symbol_source_query(db, root, "none", std::nullopt, std::nullopt)).dump(),
            R"({"error":"未找到定义: none"})");
}

std::vector<std::string> refs(const std::vector<ReferenceHit>& hits) {
  std::vector<std::string> out;
  for (const ReferenceHit& h : hits) out.push_back(h.confidence + " " + h.file + ":" + std::to_string(h.line) + " " + h.kind);
  return out;
}

TEST(ReferenceQueries, ConfidenceFollowsResolvedImportsAndSortsStably) {
  IndexFixture fx;
  fx.def("def.ts", "run", "function", 1, 5);
  fx.import("b.ts", "./def", "def.ts");
  fx.import("c.ts", "./def");  // unresolved: names only
  fx.ref("c.ts", "run", 3);
  // The last argument is the kind, used here to tell apart two references on the same line and
  // show that they keep their insertion order.
  fx.ref("b.ts", "run", 9, "first");
  fx.ref("b.ts", "run", 9, "second");
  fx.ref("b.ts", "run", 2);
  fx.ref("def.ts", "run", 4);
  // The name only begins like "b.ts", whose import must not lift this file's confidence.
  fx.ref("b.tsx", "run", 1);
  core::sqlite::Db db = fx.reader();
  // High needs an import resolved to the file that defines the name. An unresolved import stays
  // low, and so does a reference inside the defining file itself. High hits come first, then file
  // and line decide.
  EXPECT_EQ(refs(ok(find_references_query(db, "run", 50))),
            (std::vector<std::string>{"high b.ts:2 call", "high b.ts:9 first", "high b.ts:9 second",
                                      "low b.tsx:1 call", "low c.ts:3 call", "low def.ts:4 call"}));
  EXPECT_EQ(ok(find_references_query(db, "run", 0)).size(), 1u);
  EXPECT_TRUE(ok(find_references_query(db, "", 50)).empty());
  EXPECT_EQ(reference_hits_json(ok(find_references_query(db, "run", 1))).dump(),
            R"([{"file":"b.ts","line":2,"kind":"call","signature":"sig run","confidence":"high"}])");
}

TEST(ReferenceQueries, CalleesInDefinitionOrderEachOnceWithoutTheSymbolItself) {
  IndexFixture fx;
  fx.def("a.rs", "walk", "function", 10, 20);
  fx.ref("a.rs", "walk", 12);   // recursion
  fx.ref("a.rs", "step", 14);
  fx.ref("a.rs", "log", 11, "macro");
  fx.ref("a.rs", "step", 15);
  fx.ref("a.rs", "step", 19);
  fx.ref("a.rs", "outside", 21);
  fx.def("b.rs", "walk", "function", 1, 3);
  fx.ref("b.rs", "step", 2);
  fx.ref("b.rs", "tail", 3);
  core::sqlite::Db db = fx.reader();
  CallHierarchy calls = ok(call_hierarchy_query(db, "walk"));
  EXPECT_EQ(call_hierarchy_json(calls)["callees"].dump(),
            R"([{"name":"log","kind":"macro","line":11},{"name":"step","kind":"call","line":14},)"
            R"({"name":"tail","kind":"call","line":3}])");
  // The recursive call that the callees leave out is the only reference to "walk", and it does
  // count as a caller.
  EXPECT_EQ(calls.callers.size(), 1u);
  CallHierarchy none = ok(call_hierarchy_query(db, ""));
  EXPECT_TRUE(none.callers.empty());
  EXPECT_TRUE(none.callees.empty());
}

TEST(TextQueries, ThreeCodePointsAndOnePhrase) {
  IndexFixture fx;
  fx.line("a.rs", 3, "  let s = \"say \\\"hi\\\" now\";  ");
  fx.line("a.rs", 4, "// 索引器 TODO");
  fx.line("b.rs", 1, "say hi");
  core::sqlite::Db db = fx.reader();
  // The length is counted in code points after trimming: " ab " has two, and so has "索引", although
  // it takes six bytes.
  for (const char* too_short : {" ab ", "索引", ""}) {
    auto r = search_text_query(db, too_short, 50);
    ASSERT_FALSE(r) << too_short;
    EXPECT_EQ(r.error(), kTextQueryTooShort);
  }
  auto cjk = ok(search_text_query(db, "索引器", 50));
  ASSERT_EQ(cjk.size(), 1u);
  EXPECT_EQ(cjk[0].content, "// 索引器 TODO");
  // The query is the text \"hi\" with its quotes and backslashes. They are matched literally
  // instead of acting as search syntax, so the plain "say hi" in b.rs is no hit.
  auto quoted = ok(search_text_query(db, "\\\"hi\\\"", 50));
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].line, 3u);
  // The line was stored with spaces at both ends, which the answer drops.
  EXPECT_EQ(quoted[0].content, "let s = \"say \\\"hi\\\" now\";");
  EXPECT_EQ(ok(search_text_query(db, "say", 50)).size(), 2u);
  EXPECT_EQ(ok(search_text_query(db, "say", 0)).size(), 1u);
  EXPECT_EQ(ok(search_text_json(db, "TODO", 5)).dump(), R"([{"file":"a.rs","line":4,"content":"// 索引器 TODO"}])");
}

TEST(ImportQueries, ImportersAndGroupedModules) {
  IndexFixture fx;
  fx.import("app.ts", "./util", "util.ts");
  // The repeated row shows a difference: the list of importers names app.ts once, while the module
  // graph keeps both rows.
  fx.import("app.ts", "./util", "util.ts");
  fx.import("app.ts", "react");
  fx.import("web/page.ts", "../lib/util", "lib/util.ts");
  fx.import("z.ts", "./xutil", "xutil.ts");
  fx.import("y.ts", "./util");  // unresolved: never an importer
  core::sqlite::Db db = fx.reader();
  // "util.ts" also matches "lib/util.ts" as a suffix that begins at a slash, but not "xutil.ts".
  EXPECT_EQ(ok(who_imports_json(db, "util.ts")).dump(),
            R"([{"file":"app.ts","module":"./util"},{"file":"web/page.ts","module":"../lib/util"}])");
  EXPECT_EQ(ok(module_graph_json(db, std::nullopt)).dump(),
            R"([{"file":"app.ts","modules":["./util","./util","react"]},{"file":"web/page.ts","modules":["../lib/util"]},)"
            R"({"file":"y.ts","modules":["./util"]},{"file":"z.ts","modules":["./xutil"]}])");
  EXPECT_EQ(ok(module_graph_json(db, std::string("./web/page.ts"))).dump(),
            R"([{"file":"web/page.ts","modules":["../lib/util"]}])");
  // An empty path selects no file, where nullopt asks for the whole graph.
  EXPECT_EQ(ok(module_graph_json(db, std::string(""))).dump(), "[]");
}

TEST(ImportQueries, TheWholeGraphStopsAtFiveThousandRows) {
  IndexFixture fx;
  const int64_t a = fx.file("a.ts"), b = fx.file("b.ts");
  for (int64_t id : {a, b}) {
    // The numbers are padded to five digits so that sorting the modules as text agrees with their
    // numeric order.
    fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO imports (file_id, module) SELECT " + std::to_string(id) + ", printf('m%05d', i) FROM n");
  }
  core::sqlite::Db db = fx.reader();
  std::vector<ModuleImports> groups = ok(module_graph_query(db, std::nullopt));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].modules.size(), 3000u);
  // The cap counts import rows, not files: 3000 rows of a.ts leave 5000 - 3000 = 2000 for b.ts,
  // and the second group is cut at m02000.
  EXPECT_EQ(groups[1].modules.size(), 2000u);
  EXPECT_EQ(groups[1].modules.back(), "m02000");
}

TEST(TypeAndStatusQueries, EdgesBothWaysAndCoverageFallbacks) {
  IndexFixture fx;
  fx.inherit("a.ts", "Shape", "Base");
  fx.inherit("c.ts", "Circle", "Shape");
  fx.inherit("b.ts", "Square", "Shape");
  fx.def("a.ts", "Shape", "class", 1, 9);
  fx.ref("a.ts", "Base", 1);
  for (int i = 0; i < 150; ++i) {
    // The names run from f1000 down to f851. Sorted as text, "f1000" comes first because '1' is
    // below '8', and "f851" follows.
    fx.exec("INSERT INTO parse_issues (rel_path, lang, reason) VALUES ('f" + std::to_string(1000 - i) +
            ".rs', 'rs', 'too large')");
  }
  core::sqlite::Db db = fx.reader();
  EXPECT_EQ(ok(type_hierarchy_json(db, "Shape")).dump(),
            R"({"supertypes":[{"file":"a.ts","child":"Shape","parent":"Base"}],"subtypes":[)"
            R"({"file":"b.ts","child":"Square","parent":"Shape"},{"file":"c.ts","child":"Circle","parent":"Shape"}]})");
  IndexCoverage coverage = ok(index_coverage_query(db));
  EXPECT_EQ(coverage.files, 3u);
  // Only the definition of Shape counts; the reference to Base is a symbol row too, but not part
  // of this number.
  EXPECT_EQ(coverage.symbols, 1u);
  EXPECT_EQ(coverage.lastScanMs, 0u);
  // The count covers all 150 issues, although the list beside it stops at 100.
  EXPECT_EQ(coverage.parseIssueCount, 150);
  ASSERT_EQ(coverage.parseIssues.size(), 100u);
  EXPECT_EQ(coverage.parseIssues[0].file, "f1000.rs");
  EXPECT_EQ(coverage.parseIssues[1].file, "f851.rs");
  // A leading plus is accepted. Trailing letters, a negative number and a value too large for 64
  // bits all fall back to 0, the same as a missing row.
  for (const auto& [text, want] : std::vector<std::pair<std::string, uint64_t>>{
           {"+1700000000000", 1700000000000}, {"12x", 0}, {"-5", 0}, {"99999999999999999999999", 0}}) {
    IndexFixture scan;
    scan.exec("INSERT INTO meta (key, value) VALUES ('last_scan_ms', '" + text + "')");
    core::sqlite::Db reader = scan.reader();
    EXPECT_EQ(ok(index_coverage_query(reader)).lastScanMs, want) << text;
  }
}

// The statements are kept on the connection between calls; none may keep the snapshot of the
// call before, or the indexer's later rows would stay unseen.
TEST(TypeAndStatusQueries, KeptStatementsSeeWhatTheIndexerWritesLater) {
  IndexFixture fx;
  fx.exec("INSERT INTO meta (key, value) VALUES ('last_scan_ms', '5')");
  fx.def("a.rs", "one", "function", 1, 1);
  core::sqlite::Db db = fx.reader();
  EXPECT_EQ(ok(index_coverage_query(db)).files, 1u);
  // With a limit of 1 the statement may stop short of its last row. If it were not reset, it would
  // go on holding its read snapshot, and the rows written below would not be seen.
  EXPECT_EQ(ok(search_symbols_query(db, "o", std::nullopt, 1)).size(), 1u);
  fx.def("b.rs", "two", "function", 1, 1);
  fx.exec("UPDATE meta SET value = '6' WHERE key = 'last_scan_ms'");
  IndexCoverage later = ok(index_coverage_query(db));
  EXPECT_EQ(later.files, 2u);
  EXPECT_EQ(later.lastScanMs, 6u);
  // "one" starts with the query and "two" only contains it, so the earlier definition still wins
  // the single place; the wider limit below shows that the new row is visible.
  EXPECT_EQ(names(ok(search_symbols_query(db, "o", std::nullopt, 1))), std::vector<std::string>{"one@a.rs"});
  EXPECT_EQ(names(ok(search_symbols_query(db, "o", std::nullopt, 5))), (std::vector<std::string>{"one@a.rs", "two@b.rs"}));
}

}  // namespace
}  // namespace quelt_lib::index
