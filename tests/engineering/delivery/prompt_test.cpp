// The implementer prompt and the review brief, byte for byte, and what each leaves out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engineering/delivery/prompt.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
using quelt_lib::index::ContextPack;

// Builds one filled-in delivery record and checks the texts made from it: implementer_prompt for
// the coding side and review_brief for the reviewing side. The goal, one acceptance item and the
// feedback carry stray white space on purpose, so the expected strings show which text trims and
// which keeps it. Later tests take a fresh copy of the record, change it, and search the result
// for sections that must appear or vanish.
d::Record full_record() {
  d::Record r;
  r.task.id = "t1";
  r.request.goal = "  修复登录\n并补测试 ";
  r.request.scope = {"src/login/", "README.md"};
  r.request.commands = {{"make", "test"}, {"sh", "-c", "echo \"ok\""}};
  r.request.acceptance = {" 登录失败给出提示 ", "测试覆盖"};
  r.feedback = "\n 上次验收失败 \n";
  r.dag = d::Step{{0}, false, "abc123", "", ""};
  return r;
}

const std::string kRules =
    "\n【工作纪律】\n"
    "1. 先读后写：改动前阅读相关代码与现有用法，沿用项目已有写法与结构，不凭记忆假设接口。\n"
    "2. 证据优先：任何“已完成”“已通过”的说法，必须来自你实际读到的代码或实际运行的命令输出；没有运行过就写没有运行过。\n"
    "3. 范围克制：只修改允许路径内、完成需求所必需的内容。发现范围外的问题或隐患，只记录进报告，不要顺手修改。\n"
    "4. 不偷换：不得通过删除、弱化、跳过测试或验收来“通过”，不得把需求改小来迎合现有实现。\n"
    "5. 卡住就停：遇到需求矛盾、缺少权限、必须改动范围外文件才能完成时，停止该项并在报告里如实说明，不要硬凑。\n"
    "6. 不碰版本控制：不要执行 git commit、checkout、reset、stash、branch、push 等会改变提交或分支的操作，也不要修改 .git。\n"
    "7. 不接触外部：不要联网安装依赖，不要写入任务工作区之外的路径，不要读取或输出密钥与凭据。\n"
    "8. 如实汇报：报告里的每一条结论都要能被核对。\n";
const std::string kReport =
    "\n【交付报告】\n"
    "完成后只返回规定的 JSON：\n"
    "- summary：做了什么、为什么这样做，简明扼要。\n"
    "- acceptance：对每条验收条目给出 item（条目原文）、status（done、partial 或 not_done）、evidence（对应的文件与行号，或你运行的命令及其结果）。没有验收条目时返回空数组。\n"
    "- out_of_scope：发现但未处理的范围外问题。\n"
    "- notes：风险与未验证的部分。\n";
const std::string kHandoff =
    "\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 abc123。请保留暂存区，以该树为基准核对本次增量及未跟踪文件，只在本任务允许范围内工作。";

TEST(ImplementerPrompt, IsAssembledByteForByte) {
  // The sizes are UTF-8 bytes, not characters: the heading line of kRules is 6 characters of 3
  // bytes plus two newlines, 20 in all. A slip in either constant stops the test here, before the
  // long comparison.
  ASSERT_EQ(kRules.size(), 1120u);
  ASSERT_EQ(kReport.size(), 445u);
  ContextPack pack;
  pack.text = "src/login/a.rs\n  fn login";
  pack.estimatedTokens = 12;
  pack.elapsedMs = 3;
  // The prompt trims the goal, the items and the feedback. Commands are quoted for a shell only
  // where needed: make test stays bare, while the argument holding a space and double quotes gets
  // single quotes.
  const std::string expected =
      "你是自动任务的实现者，在隔离的任务工作区内完成下面的需求。任务工作区是 /w/t1，也是当前工作目录。\n\n"
      "【需求】\n修复登录\n并补测试\n\n"
      "【允许修改的路径】（项目相对路径，目录以 / 结尾）\n- src/login/\n- README.md\n"
      "\n【验收条目】（交付报告须逐条对照）\n1. 登录失败给出提示\n2. 测试覆盖\n"
      "\n【已批准的验收命令】（交付后由 QUELT 执行；你可以先自行运行同样的命令）\n- make test\n- sh -c 'echo \"ok\"'\n" +
      kRules + "\n【返工反馈】\n上次验收失败\n" + kReport +
      "\n\n【预注入代码结构上下文】（Tree-sitter 符号索引，约 12 tokens，耗时 3 ms）\nsrc/login/a.rs\n  fn login\n" +
      kHandoff;
  EXPECT_EQ(d::implementer_prompt(full_record(), "/w/t1", pack), expected);
}

TEST(ReviewBrief, QuotesCommandsAndKeepsTheGoalUntrimmed) {
  // The brief writes commands as JSON arrays, so argument boundaries stay visible. Items are not
  // trimmed either, hence the two spaces after the first dash.
  EXPECT_EQ(d::review_brief(full_record()),
            "  修复登录\n并补测试 \n允许路径：src/login/, README.md\n"
            "验收命令：[[\"make\", \"test\"], [\"sh\", \"-c\", \"echo \\\"ok\\\"\"]]\n"
            "验收条目：\n-  登录失败给出提示 \n- 测试覆盖" + kHandoff);
}

// The parts that appear only when there is something to show.
TEST(ImplementerPrompt, LeavesOutWhatIsEmpty) {
  const std::string longLine(130, 'g');
  struct Case {
    const char* name;
    void (*change)(d::Record&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // With no items, the goal's first line stands in as item 1; a blank goal leaves nothing to stand
  // in, so the heading goes too.
  const std::vector<Case> cases = {
      {"no items: the goal's first line", [](d::Record& r) { r.request.acceptance.clear(); },
       {"\n【验收条目】（交付报告须逐条对照）\n1. 修复登录\n\n【已批准"}, {"登录失败给出提示"}},
      {"blank goal: no item section",
       [](d::Record& r) {
         r.request.acceptance.clear();
         r.request.goal = " \n\t\n";
       },
       {}, {"【验收条目】"}},
      {"no feedback", [](d::Record& r) { r.feedback = " \n"; }, {kRules + kReport}, {"【返工反馈】"}},
      {"outside groups", [](d::Record& r) { r.dag.reset(); }, {}, {"【前置任务交接】"}},
      {"node without dependencies", [](d::Record& r) { r.dag->dependencies.clear(); }, {}, {"【前置任务交接】"}},
  };
  for (const Case& c : cases) {
    d::Record r = full_record();
    c.change(r);
    const std::string prompt = d::implementer_prompt(r, "/w", ContextPack{});
    for (const std::string& s : c.present) EXPECT_NE(prompt.find(s), std::string::npos) << c.name << ": " << s;
    for (const std::string& s : c.absent) EXPECT_EQ(prompt.find(s), std::string::npos) << c.name << ": " << s;
    EXPECT_EQ(prompt.find("【预注入代码结构上下文】"), std::string::npos) << c.name;
    // Both texts must show the handoff on the same condition: a dag with at least one dependency.
    const bool handoff = r.dag && !r.dag->dependencies.empty();
    EXPECT_EQ(d::review_brief(r).find("【前置任务交接】") != std::string::npos, handoff) << c.name;
  }

  d::Record r = full_record();
  r.request.acceptance.clear();
  // The goal is trimmed before its first line is taken, otherwise that line would be empty. The
  // 130 letters are then cut to 120, with no ellipsis.
  r.request.goal = "\n  " + longLine + "\nmore";
  EXPECT_NE(d::implementer_prompt(r, "/w", {}).find("\n1. " + std::string(120, 'g') + "\n\n"), std::string::npos);
  EXPECT_EQ(d::review_brief(r).find("验收条目"), std::string::npos);
}

TEST(ImplementerPrompt, KeepsTheLast8000CharactersOfFeedback) {
  d::Record r = full_record();
  // This is 8001 characters but 8005 bytes, so dropping exactly one shows that the limit counts
  // characters.
  r.feedback = "头" + std::string(7999, 'f') + "尾";
  const std::string prompt = d::implementer_prompt(r, "/w", {});
  EXPECT_NE(prompt.find("\n【返工反馈】\n（前 1 个字符已省略）\n" + std::string(7999, 'f') + "尾\n" + kReport),
            std::string::npos);
  EXPECT_EQ(prompt.find("头"), std::string::npos);
}

}  // namespace
}  // namespace quelt_test
