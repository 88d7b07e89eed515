// The tools over an index that the scanner itself wrote, so that the readers agree with the rows
// the writer really stores (paths, lines, resolved imports, full-text lines).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.hpp"
#include "index/index_connection.hpp"
#include "index/index_queries.hpp"
#include "index/index_rpc.hpp"
#include "index/scan.hpp"
#include "index_fixture.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

namespace json = core::json;
using json::ordered_json;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ScannedIndexTools, ReferencesImportsTypesTextAndSource) {
  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  const std::string project = (dir.path() / "proj").string();
  quelt_test::write_shape_project(project);
  TagContext context;
  core::Result<IndexCounts> counts = scan_project_files(context, project, true, 1);
  ASSERT_TRUE(counts) << counts.error();
  core::Result<IndexConnection> db = IndexConnection::open_project(project);
  ASSERT_TRUE(db) << db.error();

  const auto tool = [&](const std::string& name, const std::string& arguments) {
    auto message = json::parse(R"({"id":1,"method":"tools/call","params":{"name":")" + name +
                               R"(","arguments":)" + arguments + "}}");
    ordered_json reply = *dispatch_index_rpc(*message, &*db, project);
    EXPECT_FALSE(reply["result"]["isError"].get<bool>()) << reply.dump();
    return ordered_json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  };

  ordered_json refs = tool("find_references", R"({"name":"makeShape"})");
  ASSERT_GE(refs.size(), 2u) << refs.dump();
  EXPECT_EQ(refs[0]["file"], "src/circle.ts");
  EXPECT_EQ(refs[0]["confidence"], "high");
  EXPECT_EQ(refs.back()["file"], "other.ts");
  EXPECT_EQ(refs.back()["confidence"], "low");

  ordered_json importers = tool("who_imports", R"({"path":"src/shape.ts"})");
  ASSERT_EQ(importers.size(), 1u) << importers.dump();
  EXPECT_EQ(importers[0]["file"], "src/circle.ts");

  ordered_json types = tool("type_hierarchy", R"({"name":"Shape"})");
  ASSERT_EQ(types["subtypes"].size(), 1u) << types.dump();
  EXPECT_EQ(types["subtypes"][0]["child"], "Circle");

  ordered_json text = tool("search_text", R"({"query":"round things"})");
  ASSERT_EQ(text.size(), 1u) << text.dump();
  EXPECT_EQ(text[0]["content"], "// TODO round things");
  EXPECT_EQ(text[0]["line"], 2);

  ordered_json source = tool("get_symbol_source", R"({"name":"makeShape"})");
  ASSERT_EQ(source.size(), 1u) << source.dump();
  EXPECT_EQ(source[0]["source"], "export function makeShape(): Shape {\n  return new Shape();\n}");

  ordered_json status = tool("index_status", "{}");
  EXPECT_EQ(status["files"], 3);
  EXPECT_EQ(status["parseIssueCount"], 0);
}

// A project whose file `rel` is scanned once, beside an outside folder holding a file of the same
// name; `swap` then puts a link into the outside folder where a path of the project was.
struct SwappedProject {
  SwappedProject(const std::string& rel, const std::string& inside, const std::string& outside) {
    write(proj / rel, inside);
    write(dir.path() / "outside" / rel.substr(rel.rfind('/') + 1), outside);
    EXPECT_TRUE(scan_project_files(context, proj.string(), true, 1));
  }
  void swap(const std::string& replaced, const std::string& target) {
    std::filesystem::remove_all(proj / replaced);
    std::filesystem::create_symlink(dir.path() / "outside" / target, proj / replaced);
  }
  // The parsed text of a tool's answer; `reply` keeps the whole answer.
  ordered_json tool(IndexConnection& index, const std::string& name, const std::string& arguments, ordered_json& reply) {
    auto message = json::parse(R"({"id":1,"method":"tools/call","params":{"name":")" + name +
                               R"(","arguments":)" + arguments + "}}");
    reply = *dispatch_index_rpc(*message, &index, proj.string());
    return ordered_json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  }

  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  std::filesystem::path proj = dir.path() / "proj";
  TagContext context;
};

// A link that replaced an indexed file or folder after the scan: get_symbol_source (the stdio
// server's and the pool's) must not read an outside line through it.
TEST(ScannedIndexTools, SymbolSourceRefusesALinkThatReplacedAnIndexedPath) {
  struct Case {
    const char* replaced;  // in the project
    const char* target;    // in the outside folder
  } cases[] = {{"src/shape.ts", "shape.ts"}, {"src", ""}};
  for (const Case& c : cases) {
    SwappedProject fx("src/shape.ts", "export function makeShape() {\n  return 1;\n}\n",
                      "OUTSIDE one\nOUTSIDE two\nOUTSIDE three\n");
    core::Result<IndexConnection> db = IndexConnection::open_project(fx.proj.string());
    ASSERT_TRUE(db) << db.error();
    fx.swap(c.replaced, c.target);
    ordered_json reply;
    ordered_json source = fx.tool(*db, "get_symbol_source", R"({"name":"makeShape"})", reply);
    EXPECT_EQ(reply.dump().find("OUTSIDE"), std::string::npos) << c.replaced << ": " << reply.dump();
    ASSERT_EQ(source.size(), 1u) << c.replaced << ": " << source.dump();
    EXPECT_EQ(source[0]["source"], kSourceMissing) << c.replaced;
  }
}

// The scan's source read opens without following links: a file swapped for a link to an outside
// file between scans loses its rows and brings none of the outside file's.
TEST(IndexScanned, ALinkSwappedInBetweenScansIsNotRead) {
  SwappedProject fx("src/a.ts", "export function inside() {}\n", "export function outsideSecret() {}\n// OUTSIDE text\n");
  fx.swap("src/a.ts", "a.ts");
  ASSERT_TRUE(scan_project_files(fx.context, fx.proj.string(), false, 1));
  core::Result<IndexConnection> index = IndexConnection::open_project(fx.proj.string());
  ASSERT_TRUE(index) << index.error();
  core::Result<std::vector<SymbolHit>> found = search_symbols_query(index->db(), "outsideSecret", std::nullopt, 30);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  ordered_json reply;
  EXPECT_EQ(fx.tool(*index, "search_text", R"({"query":"OUTSIDE text"})", reply), ordered_json::array()) << reply.dump();
}

TEST(IndexScanned, TheNameIndexFollowsScansUnderAnOpenConnection) {
  quelt_test::TempHome home;
  quelt_test::TempDir dir;
  const std::string project = (dir.path() / "proj").string();
  write(dir.path() / "proj/src/a.ts", "export function parseItem() {}\nexport class ItemParser {}\n");
  write(dir.path() / "proj/src/b.ts", "export function parse() {}\n");
  TagContext context;
  ASSERT_TRUE(scan_project_files(context, project, true, 1));
  core::Result<IndexConnection> index = IndexConnection::open_project(project);
  ASSERT_TRUE(index) << index.error();

  const auto names = [&](const std::string& query) {
    core::Result<std::vector<SymbolHit>> want = search_symbols_query(index->db(), query, std::nullopt, 30);
    core::Result<std::vector<SymbolHit>> got = index->search_symbols(query, std::nullopt, 30);
    EXPECT_TRUE(want && got);
    std::string listed, expected;
    for (const SymbolHit& h : *got) listed += h.name + "@" + h.file + ":" + std::to_string(h.line) + " ";
    for (const SymbolHit& h : *want) expected += h.name + "@" + h.file + ":" + std::to_string(h.line) + " ";
    EXPECT_EQ(listed, expected) << query;
    return listed;
  };
  EXPECT_EQ(names("parse"), "parse@src/b.ts:1 parseItem@src/a.ts:1 ItemParser@src/a.ts:2 ");

  // A changed file, a new one and a removed one, first as a normal scan, then a forced one.
  write(dir.path() / "proj/src/a.ts", "\nexport function parseItems() {}\n");
  write(dir.path() / "proj/src/c.ts", "export function reparse() {}\n");
  std::filesystem::remove(dir.path() / "proj/src/b.ts");
  ASSERT_TRUE(scan_project_files(context, project, false, 1));
  EXPECT_EQ(names("parse"), "parseItems@src/a.ts:2 reparse@src/c.ts:1 ");
  write(dir.path() / "proj/src/b.ts", "export function parse() {}\n");
  ASSERT_TRUE(scan_project_files(context, project, true, 1));
  EXPECT_EQ(names("PARSE"), "parse@src/b.ts:1 parseItems@src/a.ts:2 reparse@src/c.ts:1 ");
}
}  // namespace
}  // namespace quelt_lib::index
