// The tools over an index that the scanner itself wrote, so that the readers agree with the rows
// the writer really stores (paths, lines, resolved imports, full-text lines).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.hpp"
#include "index/index_connection.hpp"
#include "index/index_rpc.hpp"
#include "index/scan.hpp"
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
  write(dir.path() / "proj/src/shape.ts",
        "export class Shape {\n  area(): number { return 0; }\n}\nexport function makeShape(): Shape {\n"
        "  return new Shape();\n}\n");
  write(dir.path() / "proj/src/circle.ts",
        "import { Shape, makeShape } from './shape';\n// TODO round things\nexport class Circle extends Shape {}\n"
        "export function build() {\n  return makeShape();\n}\n");
  write(dir.path() / "proj/other.ts", "function use() { makeShape(); }\n");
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

}  // namespace
}  // namespace quelt_lib::index
