// The Markdown anchor check: links with heading and line fragments, code spans naming Markdown
// files or `path::symbol`, fences, and the limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "engineering/markdown_anchors.hpp"
#include "git_repo.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace eng = quelt_lib::engineering;
namespace json = quelt_lib::core::json;
using namespace std::chrono_literals;

class MarkdownAnchorsTest : public ::testing::Test {
 protected:
  MarkdownAnchorsTest() {
    fs::create_directories(dir_.path() / "p");
    root_ = fs::canonical(dir_.path() / "p");
    put("docs/design.md", "# Design\n");
    put("docs/a b.md", "x\n");
    put("five.md", "## Hello, World!\n## Setup\n## Setup\n# Title #\n#Title\n");
    put("fenced.md", "```\n## Inside\n~~~\n## Still inside\n```\n## After\n");
    put("unicode.md", "## Ünïcode ΣΑΣ_x-y\n## tab\there\n");
    std::string source;
    for (int i = 1; i < 42; ++i) source += "// line\n";
    source += "fn parse_config() {}\nfn twice() {}\nmod m { fn twice() {} }\n";
    put("src/lib.rs", source);
  }

  void put(const std::string& rel, const std::string& content) { put_file(root_ / rel, content); }

  // "line|anchor|status|detail" of every entry, or "error: <message>".
  std::vector<std::string> check(const std::string& docRel, const std::string& content) {
    put(docRel, content);
    return check_existing(docRel);
  }
  std::vector<std::string> check_existing(const std::string& docRel) {
    const json::Value arguments = *json::parse("{\"path\":" + json::to_compact(json::ordered_json(docRel)) + "}");
    auto result = eng::check_markdown_anchors(root_.string(), arguments);
    if (!result) return {"error: " + result.error()};
    std::vector<std::string> out;
    for (const auto& c : (*result)["checks"]) {
      out.push_back(std::to_string(c["line"].get<uint64_t>()) + "|" + c["anchor"].get<std::string>() + "|" +
                    c["status"].get<std::string>() + "|" + c["detail"].get<std::string>());
    }
    truncated_ = (*result)["truncated"].get<bool>();
    return out;
  }

  TempDir dir_;
  fs::path root_;
  bool truncated_ = false;
};

using Entries = std::vector<std::string>;

TEST_F(MarkdownAnchorsTest, LinksAndCodeSpans) {
  struct Case {
    const char* name;
    std::string doc;
    std::string content;
    Entries expected;
  };
  const Case cases[] = {
      {"links are relative to the document, spans to the root", "docs/plan.md",
       "[d](docs/design.md#接口) and `docs/design.md`\n",
       {"1|docs/design.md#接口|stale|Markdown 文件已不存在", "1|docs/design.md|ok|Markdown 文件存在"}},
      {"angle brackets", "index.md", "[x](<docs/a b.md>)\n", {"1|docs/a b.md|ok|Markdown 文件存在"}},
      {"not local Markdown", "index.md",
       "[w](https://x.invalid/a.md) [p](//host/a.md) [m](mailto:a@b.md) [s](src/main.rs#L10)\n", {}},
      {"climbing out or absolute", "index.md", "[a](../../a.md) [b](/a.md) [c](docs/../five.md)\n",
       {"1|../../a.md|unconfirmed|锚点越出项目或使用绝对路径", "1|/a.md|unconfirmed|锚点越出项目或使用绝对路径",
        "1|docs/../five.md|ok|Markdown 文件存在"}},
      {"fragments of the document itself", "index.md", "one\ntwo\n[x](#L3) [y](#)\n",
       {"3|#L3|ok|目标行存在"}},
      {"headings and duplicates", "index.md",
       "[a](five.md#hello-world) [b](five.md#setup) [c](five.md#setup-1) [d](five.md#title) [e](five.md#title-1)\n",
       {"1|five.md#hello-world|ok|目标标题存在", "1|five.md#setup|ok|目标标题存在", "1|five.md#setup-1|ok|目标标题存在",
        "1|five.md#title|ok|目标标题存在", "1|five.md#title-1|unconfirmed|未确认标题锚点（仅识别 ATX 标题）"}},
      {"case and encoding", "index.md", "[a](five.md#Setup) [b](five.md#Hello%2C-World)\n",
       {"1|five.md#Setup|unconfirmed|未确认标题锚点（仅识别 ATX 标题）",
        "1|five.md#Hello%2C-World|unconfirmed|锚点使用了编码，无法确认标题"}},
      {"line fragments", "index.md",
       "[a](five.md#L5) [b](five.md#L+5) [c](five.md#L6) [d](five.md#L0) [e](five.md#L-5) [f](five.md#L) "
       "[g](five.md#L99999999999999999999)\n",
       {"1|five.md#L5|ok|目标行存在", "1|five.md#L+5|ok|目标行存在", "1|five.md#L6|stale|目标行已越出文件范围",
        "1|five.md#L0|stale|目标行已越出文件范围", "1|five.md#L-5|unconfirmed|未确认标题锚点（仅识别 ATX 标题）",
        "1|five.md#L|unconfirmed|未确认标题锚点（仅识别 ATX 标题）",
        "1|five.md#L99999999999999999999|unconfirmed|未确认标题锚点（仅识别 ATX 标题）"}},
      {"headings in fences", "index.md", "[a](fenced.md#inside) [b](fenced.md#still-inside) [c](fenced.md#after)\n",
       {"1|fenced.md#inside|unconfirmed|未确认标题锚点（仅识别 ATX 标题）",
        "1|fenced.md#still-inside|unconfirmed|未确认标题锚点（仅识别 ATX 标题）", "1|fenced.md#after|ok|目标标题存在"}},
      {"slugs lower-case every character alone", "index.md", "[a](unicode.md#ünïcode-σασ_x-y) [b](unicode.md#tabhere)\n",
       {"1|unicode.md#ünïcode-σασ_x-y|ok|目标标题存在", "1|unicode.md#tabhere|ok|目标标题存在"}},
      {"links in fences are skipped, links in backticks are checked", "index.md",
       "~~~\n[a](gone.md)\n```\n~~~\n`[b](gone.md)`\n",
       {"5|gone.md|stale|Markdown 文件已不存在"}},
      {"symbols", "index.md",
       "`src/lib.rs::parse_config` `src/lib.rs::Parser::new` `std::vector` `src/lib.rs::twice` `src/lib.rs::nothing` "
       "`src/gone.rs::x` `src/lib.rs::` `five.md::x` `src::x.y`\n",
       {"1|src/lib.rs::parse_config|ok|符号定义位于第 42 行",
        "1|src/lib.rs::Parser::new|unconfirmed|仅识别普通源码文件中的单个符号名",
        "1|src/lib.rs::twice|unconfirmed|存在多个同名定义",
        "1|src/lib.rs::nothing|unconfirmed|当前源码没有可确认的符号定义", "1|src/gone.rs::x|stale|源码文件已不存在",
        "1|src/lib.rs::|unconfirmed|仅识别普通源码文件中的单个符号名",
        "1|five.md::x|unconfirmed|索引器无法解析此源码"}},
      {"resolver refusals", "index.md", "`.git/x.md` [a](.git/x.md)\n",
       {"1|.git/x.md|unconfirmed|路径指向 Git 元数据", "1|.git/x.md|unconfirmed|路径指向 Git 元数据"}},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.doc, c.content), c.expected) << c.name;
}

TEST_F(MarkdownAnchorsTest, TheDocumentItself) {
  EXPECT_EQ(check_existing(""), Entries{"error: 请指定工作目录中的文件或子目录"});
  EXPECT_EQ(check_existing("../x.md"), Entries{"error: 路径包含跳转或无效前缀"});
  EXPECT_EQ(check_existing("src/lib.rs"), Entries{"error: 请输入本项目 Markdown 文件"});
  EXPECT_EQ(check_existing("missing.md"), Entries{"error: 请输入本项目 Markdown 文件"});
  put("bad.md", "\xff\n");
  EXPECT_EQ(check_existing("bad.md"), Entries{"error: stream did not contain valid UTF-8"});
  EXPECT_EQ(check((root_ / "abs.md").string(), "[x](five.md)\n"), Entries{"1|five.md|ok|Markdown 文件存在"});
}

TEST_F(MarkdownAnchorsTest, Limits) {
  std::string links;
  for (int i = 0; i < 600; ++i) links += "[x](five.md)\n";
  EXPECT_EQ(check("many.md", links).size(), 500u);
  EXPECT_TRUE(truncated_);
  std::string exactly;
  for (int i = 0; i < 500; ++i) exactly += "[x](five.md)\n";
  EXPECT_EQ(check("five-hundred.md", exactly).size(), 500u);
  EXPECT_TRUE(truncated_);
  check("one.md", "[x](five.md)\n");
  EXPECT_FALSE(truncated_);

  const std::string big(3 << 20, 'a');
  put("big.md", big);
  EXPECT_EQ(check_existing("big.md"), Entries{"error: 文件超过 2 MiB 检查上限"});
  put("limit.md", std::string(2097152 - 13, 'a') + "\n[x](big.md)\n");
  EXPECT_EQ(check_existing("limit.md").size(), 1u) << "a document of exactly 2 MiB is read";
  EXPECT_EQ(check("links-big.md", "[a](big.md#L1) [b](big.md)\n"),
            (Entries{"1|big.md#L1|unconfirmed|无法读取目标 Markdown", "1|big.md|ok|Markdown 文件存在"}));
}

// A FIFO put in a file's place after its kind was looked at must not hang the reading thread.
TEST_F(MarkdownAnchorsTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = root_ / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return eng::read_text_file_limited(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer";
    int writer = ::open(fifo.c_str(), O_WRONLY);  // lets the stuck read end
    if (writer >= 0) ::close(writer);
    return;
  }
  EXPECT_FALSE(read.get().ok());
  EXPECT_EQ(check("to-pipe.md", "[a](pipe.md#L1)\n"), Entries{"1|pipe.md#L1|unconfirmed|目标不是普通文件"});
}

}  // namespace
}  // namespace quelt_test
