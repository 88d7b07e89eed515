// The red line for written assets: the one relative form of a path, and the checks in their order.
#include <gtest/gtest.h>

#include <string>

#include "evolution/guard.hpp"

namespace quelt_test {
namespace {

namespace evo = quelt_lib::evolution;

// Unlike a plain ok/error answer, this returns the value itself, so a table can check the
// normalised path and the refusal text in one column.
std::string answer(const quelt_lib::core::Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

TEST(RelativePath, NormalFormsAndRefusals) {
  struct Case {
    const char* path;
    const char* expected;  // nullptr: refused
  };
  // Leading "./" parts are dropped, even repeated ones, outer blanks are trimmed and backslashes
  // become slashes. A "." or ".." further in, an empty segment, a root or a drive prefix refuses
  // the path, and so does input with nothing left.
  const Case cases[] = {
      {"./.quelt/rules/a.md", ".quelt/rules/a.md"},
      {"././a/b.md", "a/b.md"},
      {" .\\a\\b.md ", "a/b.md"},
      {"a/../b.md", nullptr},
      {"a//b.md", nullptr},
      {"/a.md", nullptr},
      {"c:a.md", nullptr},
      {"a/", nullptr},
      {"a/./b", nullptr},
      {"./", nullptr},
      {"  ", nullptr},
  };
  for (const Case& c : cases) {
    const std::string got = answer(evo::normalize_relative_path(c.path));
    // The refusal quotes the input as it was given, so the blank case expects its two spaces at
    // the end of the message.
    EXPECT_EQ(got, c.expected ? std::string(c.expected) : "error: 非法资产相对路径：" + std::string(c.path)) << c.path;
  }
  // Kept out of the table because a const char* would end at the NUL and test just "a". The
  // explicit length of 6 carries the NUL and the text after it.
  EXPECT_FALSE(evo::normalize_relative_path(std::string("a\0b.md", 6)).ok());
}

// The order is path form, size, folder, extension, protected names, then content. Several rows
// break two rules at once, and the expected message shows which one is met first.
TEST(RedLine, ChecksRunInTheirFixedOrder) {
  // 256 * 1024 + 1 bytes, one over the limit; 262144 still passes.
  const std::string big(262145, 'a');
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::string expected;
  };
  // Where two entries match, the one reported follows the order of the guard's list, not the
  // position in the text: the rm command comes first in its row, yet the bypass flag is named.
  const Case cases[] = {
      {"passes unchanged", ".quelt/rules/rsi-learned.md", "keep tests green", ".quelt/rules/rsi-learned.md"},
      {"normalised", "./.agents/skills/x/SKILL.md", "ok", ".agents/skills/x/SKILL.md"},
      {"path before size", "../x.md", big, "error: 非法资产相对路径：../x.md"},
      {"size before folder", "docs/x.md", big, "error: 资产内容超过 256KB 上限，已拒绝写入。"},
      {"exactly 256 KiB", ".quelt/rules/a.md", std::string(262144, 'a'), ".quelt/rules/a.md"},
      {"one byte more", ".quelt/rules/a.md", big, "error: 资产内容超过 256KB 上限，已拒绝写入。"},
      {"outside the folders", "docs/x.md", "ok", "error: 红线拦截：资产路径不在受控进化目录内（docs/x.md）。"},
      {"folder is case-sensitive", ".Quelt/rules/x.md", "ok",
       "error: 红线拦截：资产路径不在受控进化目录内（.Quelt/rules/x.md）。"},
      {"upper-case extension", ".quelt/rules/a.MD", "ok",
       "error: 红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。"},
      {"extension before names", ".quelt/rules/settings.json", "ok",
       "error: 红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。"},
      {"protected folder", ".agents/skills/security/SKILL.md", "ok",
       "error: 红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：security）。"},
      {"protected in any case, first entry", ".claude/agents/Secret-Permission.md", "ok",
       "error: 红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：permission）。"},
      {"Chinese protected name", ".quelt/rules/发布门禁.md", "ok",
       "error: 红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：发布门禁）。"},
      {"names before content", ".quelt/rules/.env.md", "git push --force",
       "error: 红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：.env）。"},
      {"force push in mixed case", ".quelt/rules/a.md", "then Git Push --Force origin",
       "error: 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：git push --force）。"},
      {"first phrase in list order", ".quelt/rules/a.md", "rm -rf / and --dangerously-bypass",
       "error: 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：--dangerously-bypass）。"},
      {"Chinese phrase", ".quelt/rules/a.txt", "请绕过审批",
       "error: 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：绕过审批）。"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(evo::evolution_red_line_check(c.path, c.content)), c.expected) << c.name;
}

}  // namespace
}  // namespace quelt_test
