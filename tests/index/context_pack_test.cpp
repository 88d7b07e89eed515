// The context pack: line costs and the budget, signatures, goal keywords, scope entries and the
// three sections on small indexes.
#include "index/context_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index_fixture.hpp"

namespace quelt_lib::index {
namespace {

using quelt_test::IndexFixture;

// A line costs its estimated tokens plus one for its newline: "abcd" is 1 + 1 = 2, "abcde" rounds
// up to 2 + 1 = 3, and an empty line still costs 1.
TEST(ContextPackText, LineCostsAndTheBudget) {
  struct Case {
    std::string line;
    uint64_t cost;
  } cases[] = {{"【范围内符号大纲】", 7}, {"\n【依赖边界】", 6}, {"\n【目标关键词命中定义】", 10},
               {"## src/main.rs", 5},   {"", 1},               {"abcd", 2}, {"abcde", 3}};
  for (const Case& c : cases) {
    // A fresh buffer and counter for each case make used equal to the cost of that one line.
    std::string buffer;
    uint64_t used = 0;
    bool truncated = false;
    EXPECT_TRUE(append_pack_line(kPackBudget, buffer, used, truncated, c.line));
    EXPECT_EQ(used, c.cost) << c.line;
    EXPECT_EQ(buffer, c.line + "\n");
  }
  std::string buffer = "x\n";
  // "abcde" costs 3 and would reach 3601, so it is refused: the flag is set while buffer and
  // counter stay as they were. "ab" costs 2 and lands on 3600 exactly, so the budget itself may be
  // used up.
  uint64_t used = 3598;
  bool truncated = false;
  EXPECT_FALSE(append_pack_line(kPackBudget, buffer, used, truncated, "abcde"));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(buffer, "x\n");
  EXPECT_EQ(used, 3598u);
  // A refusal does not close the buffer to a shorter line. A caller that wants the pack to end
  // there has to stop by itself.
  EXPECT_TRUE(append_pack_line(kPackBudget, buffer, used, truncated, "ab"));
  EXPECT_EQ(used, 3600u);

  // The estimate of a text counts its newlines and adds nothing per line.
  EXPECT_EQ(estimate_pack_tokens("abc\nabc"), 2u);
  // Two Chinese characters weigh as much as five to eight plain letters, so the estimate is not a
  // simple count of characters.
  EXPECT_EQ(estimate_pack_tokens("数据"), 2u);
  EXPECT_EQ(estimate_pack_tokens(""), 0u);
}

TEST(ContextPackText, SignaturesOnOneLineAndCut) {
  // Each run of spaces and newlines becomes one space, which keeps a signature from breaking the
  // one-line entries of the pack.
  EXPECT_EQ(normalize_pack_signature("fn a(\n    x:  i32\n )"), "fn a( x: i32 )");
  const std::string exact(110, 'a');
  EXPECT_EQ(normalize_pack_signature(exact), exact);
  // The limit is 110 characters with the dots included: 111 are cut to 107 + 3.
  EXPECT_EQ(normalize_pack_signature(exact + "b"), std::string(107, 'a') + "...");
  std::string wide;
  // Each of these characters takes three bytes in UTF-8. The cut must count characters, since a
  // cut by bytes would come far too early and could split one.
  for (int i = 0; i < 111; ++i) wide += "数";
  std::string cut;
  for (int i = 0; i < 107; ++i) cut += "数";
  EXPECT_EQ(normalize_pack_signature(wide), cut + "...");
}

TEST(ContextPackText, GoalKeywords) {
  // PARSER_CACHE repeats parser_cache when case is ignored, and the first spelling wins. The
  // Chinese characters end a word, so Loader stands alone; common words and the single digit drop
  // out.
  EXPECT_EQ(goal_keywords("Fix the parser_cache and PARSER_CACHE for 2 files in 数据Loader"),
            (std::vector<std::string>{"Fix", "parser_cache", "Loader"}));
  EXPECT_TRUE(goal_keywords("to be or no go").empty());
  // Digits alone, underscores alone and a word of 49 characters are all refused; the last line of
  // this test shows that 48 is still allowed.
  EXPECT_TRUE(goal_keywords("12345 ___ " + std::string(49, 'a')).empty());
  EXPECT_EQ(goal_keywords("aaa bbb ccc ddd eee fff ggg hhh iii jjj").size(), 8u);
  EXPECT_EQ(goal_keywords(std::string(48, 'q')), std::vector<std::string>{std::string(48, 'q')});
}

class ContextPackTest : public ::testing::Test {
 protected:
  // Takes a new reader on each call, so a test can add rows between two packs and see them in the
  // second.
  ContextPack pack(const std::vector<std::string>& scope, const std::string& goal = "") {
    core::sqlite::Db db = index_.reader();
    return build_context_pack(db, scope, goal);
  }
  IndexFixture index_;
};

TEST_F(ContextPackTest, ScopeEntriesNameFoldersOrFilesAndNothingOutside) {
  for (const char* rel : {"main.rs", "src/main.rs", "a/b/main.rs", "c/d/e/main.rs", "x/y/z/w/main.rs", "src/lib.rs",
                          "srcx/other.rs"}) {
    index_.def(rel, "f", "function", 1, 2);
  }
  // A bare file name matches in any folder. Five files fit here, and the one with the longest
  // path, x/y/z/w/main.rs, is left out.
  EXPECT_EQ(pack({"main.rs"}).filesIncluded, 4u) << "at most 4, shortest first";
  EXPECT_NE(pack({"main.rs"}).text.find("## c/d/e/main.rs"), std::string::npos);
  EXPECT_EQ(pack({"main.rs"}).text.find("## x/y/z/w/main.rs"), std::string::npos);
  // Outer blanks, repeated "./" and backslashes all reduce to src/. The expected text lacks
  // srcx/other.rs, so a folder matches only up to its slash.
  for (const char* folder : {"./src/", ".\\src\\", " ././src/ "}) {
    ContextPack p = pack({folder});
    EXPECT_EQ(p.text,
              "【范围内符号大纲】\n## src/lib.rs\n- function f (L1-L2)\n## src/main.rs\n- function f (L1-L2)")
        << folder;
  }
  // An index entry named main.rs exists, yet absolute paths and paths with ".." must not fall back
  // to it. Blank entries must not select the whole project.
  for (const char* outside : {"/main.rs", "../main.rs", "a/../main.rs", "", "  "}) {
    EXPECT_EQ(pack({outside}).text, "") << outside;
  }
}

TEST_F(ContextPackTest, AtMost24ScopeFilesAnd40DefinitionsAFile) {
  // The leading zero makes the order by name the order by number, so the 24th file is f23.
  for (int i = 0; i < 30; ++i) index_.def("dir/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".rs", "g", "function", 1, 1);
  index_.def("late.rs", "late", "function", 1, 1);
  ContextPack p = pack({"dir/", "late.rs"});
  EXPECT_EQ(p.filesIncluded, 24u);
  EXPECT_NE(p.text.find("## dir/f23.rs"), std::string::npos);
  EXPECT_EQ(p.text.find("## dir/f24.rs"), std::string::npos);
  // The folder has used up all 24 places, so the entry named after it adds nothing.
  EXPECT_EQ(p.text.find("late"), std::string::npos);

  for (int i = 1; i <= 55; ++i) index_.def("big.rs", "d" + std::to_string(i), "function", i, i);
  // Definitions are taken in line order, and the 40th is the last to get in.
  ContextPack big = pack({"big.rs"});
  EXPECT_EQ(big.symbolsIncluded, 40u);
  EXPECT_NE(big.text.find("- function d40 (L40-L40)"), std::string::npos);
  EXPECT_EQ(big.text.find("d41"), std::string::npos);
}

TEST_F(ContextPackTest, TheThreeSectionsWithSignaturesAndCounts) {
  // The double space and the newline are there to show that the outline uses the normalized
  // signature.
  index_.def("src/parser.rs", "Parser", "struct", 3, 9, "pub struct  Parser {\n  cache: u8 }");
  index_.def("src/parser.rs", "parse", "function", 10, 20);
  index_.file("src/empty.rs");
  // main.rs goes in before cli.rs, and std::io before std::fmt, so the sorted lists below cannot
  // come from insertion order.
  index_.import("src/main.rs", "crate::parser", "src/parser.rs");
  index_.import("src/cli.rs", "crate::parser", "src/parser.rs");
  index_.import("src/parser.rs", "std::io");
  index_.import("src/parser.rs", "std::fmt");
  index_.def("src/cache.rs", "ParseCache", "struct", 1, 4, "struct ParseCache");
  ContextPack p = pack({"src/parser.rs", "src/empty.rs"}, "make ParseCache faster");
  EXPECT_EQ(p.text,
            "【范围内符号大纲】\n"
            "## src/parser.rs\n"
            "- struct Parser (L3-L9): pub struct Parser { cache: u8 }\n"
            "- function parse (L10-L20)\n"
            "\n【依赖边界】\n"
            "- src/parser.rs <- 被引用: src/cli.rs, src/main.rs\n"
            "- src/parser.rs -> 导入: std::fmt, std::io\n"
            "\n【目标关键词命中定义】\n"
            "- src/cache.rs:1 struct ParseCache: struct ParseCache");
  EXPECT_EQ(p.filesIncluded, 2u) << "the outlined file and the hit's file; the empty one not";
  // Two definitions from the outline and one keyword hit.
  EXPECT_EQ(p.symbolsIncluded, 3u);
  EXPECT_FALSE(p.truncated);
  // The reported figure is the estimate of the finished text, not the sum of line costs that the
  // budget is checked against.
  EXPECT_EQ(p.estimatedTokens, estimate_pack_tokens(p.text));

  ContextPack hitsOnly = pack({}, "ParseCache");
  // The first section has no blank line before it, whichever section that is.
  EXPECT_EQ(hitsOnly.text, "【目标关键词命中定义】\n- src/cache.rs:1 struct ParseCache: struct ParseCache");
  EXPECT_EQ(pack({}, "an to").text, "");
}

TEST_F(ContextPackTest, ABudgetOverrunEndsThePackAtTheLastLineThatFits) {
  // At 100 characters the signature stays under the cut, and two-digit names and lines give each
  // definition line the same length. A line of 126 characters costs about 33, so 800 of them far
  // exceed the budget, while 20 files stay under the file limit.
  const std::string sig(100, 's');
  std::vector<std::string> all;
  for (int f = 10; f < 30; ++f) {
    all.push_back("f" + std::to_string(f) + ".rs");
    for (int i = 10; i < 50; ++i) index_.def(all.back(), "n" + std::to_string(i), "function", i, i, sig);
  }
  // This import and the goal below would fill the two later sections. Neither heading may appear,
  // even though a short one might still have fitted.
  index_.import("f10.rs", "std::io");
  ContextPack full = pack(all, "n10 function");
  EXPECT_TRUE(full.truncated);
  EXPECT_EQ(full.text.find("【依赖边界】"), std::string::npos);
  EXPECT_EQ(full.text.find("【目标关键词命中定义】"), std::string::npos);
  // Replaying the lines: all fit, and one more line of the same kind would not.
  uint64_t used = 0;
  std::string rebuilt;
  bool truncated = false;
  // The pack has no newline at its end. Adding one lets find succeed for the last line too and
  // makes the newline count equal the line count.
  const std::string text = full.text + "\n";
  std::string last;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    last = text.substr(start, end - start);
    ASSERT_TRUE(append_pack_line(kPackBudget, rebuilt, used, truncated, last));
    start = end + 1;
  }
  // The closing check reuses the cost of the last line for the one that was refused, which is fair
  // only if both are definition lines.
  EXPECT_EQ(last.rfind("- function n", 0), 0u) << last;
  EXPECT_GT(used + estimate_pack_tokens(last) + 1, kPackBudget);
  // One section heading, one heading per file and one line per definition make up the whole text.
  EXPECT_EQ(full.symbolsIncluded + full.filesIncluded + 1, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
}

TEST(ContextPackForProject, ANeverIndexedProjectGivesTheEmptyPack) {
  quelt_test::TempHome home;
  ContextPack p = context_pack_for_project("/never/indexed", {"src/"}, "parser");
  // The comparison covers key order and the elapsed time too, so this pack must carry zeros
  // throughout.
  EXPECT_EQ(context_pack_json(p).dump(),
            R"({"text":"","estimatedTokens":0,"elapsedMs":0,"filesIncluded":0,"symbolsIncluded":0,"truncated":false})");
}

}  // namespace
}  // namespace quelt_lib::index
