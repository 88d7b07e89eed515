// The permission lists of the agent CLI's settings.json: the rule form, the written file, the
// reader's tolerances and what no save may overwrite.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "permissions/permissions.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::permissions {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using quelt_test::file_text;
using quelt_test::put_file;

// The action name ends at the first "(", and the rule must end with ")". The target between them
// may itself hold spaces and parentheses, as in call(a) (b), but must not be blank. Error texts
// quote the rule.
TEST(PermissionRule, TheForm) {
  const struct {
    const char* rule;
    const char* error;  // "" : accepted
  } cases[] = {
      {"  Bash(git status)  ", ""},
      {"mcp:server_x-1(call(a) (b))", ""},
      {"", "规则不能为空"},
      {"   ", "规则不能为空"},
      {"Bash", "规则「Bash」缺少括号，格式应为 action(target)"},
      {"Bash(ls) x", "规则「Bash(ls) x」必须以 ) 结尾"},
      {"Bash (ls)", "规则「Bash (ls)」的动作名非法（括号前不可有空格）"},
      {"(ls)", "规则「(ls)」的动作名非法（括号前不可有空格）"},
      {"Read(  )", "规则「Read(  )」的目标内容不能为空"},
      {"Read()", "规则「Read()」的目标内容不能为空"},
  };
  for (const auto& c : cases) {
    // Each rule is checked alone, so the error can only be about that rule.
    core::Result<std::vector<std::string>> checked = permission_rule_check({c.rule});
    if (*c.error == '\0') {
      ASSERT_TRUE(checked) << c.rule << ": " << checked.error();
      EXPECT_EQ(checked->at(0), std::string(core::text::trim(c.rule)));
    } else {
      ASSERT_FALSE(checked) << c.rule;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // Duplicates are found after trimming, so " A(x) " repeats "A(x)"; the first occurrence keeps
  // its place.
  EXPECT_EQ(*permission_rule_check({"A(x)", " A(x) ", "B(y)"}), (std::vector<std::string>{"A(x)", "B(y)"}));
}

// The temporary home stands in for the user's, so saves never touch real settings. Commands are
// installed before any test body calls one by name.
class Permissions : public ::testing::Test {
 protected:
  Permissions() { install_permissions_commands(); }
  fs::path file() const { return home_.home() / ".gemini/antigravity-cli/settings.json"; }
  // Goes through the command layer with JSON arguments, so the result is the serialized answer, or
  // the error text behind "error: ". Tests that need the bare error call permissions_get or
  // permissions_save directly.
  std::string answer(const std::string& name, const ordered_json& args) {
    return quelt_test::answer_text(quelt_test::call_body(name, args.dump(), registry_));
  }
  quelt_test::TempHome home_;
  StateRegistry registry_;
};

TEST_F(Permissions, SaveWritesTheSortedFileAndKeepsOtherKeys) {
  // Dumped as JSON, so the path is already quoted and escaped for the expected answers.
  const std::string path = ordered_json(file().string()).dump();
  // No settings file exists yet; that reads as three empty lists rather than an error.
  EXPECT_EQ(answer("permissions_get", ordered_json::object()), "{\"path\":" + path + ",\"deny\":[],\"ask\":[],\"allow\":[]}");
  EXPECT_EQ(answer("permissions_save", {{"deny", {" Bash(rm) "}}, {"ask", ordered_json::array()}, {"allow", {"Read(*)", "Bash(rm)"}}}),
            "{\"path\":" + path + ",\"deny\":[\"Bash(rm)\"],\"ask\":[],\"allow\":[\"Read(*)\",\"Bash(rm)\"]}");
  // In the file the keys are sorted, so allow comes before deny, and the empty ask list is left
  // out. The rules within a list keep the order they were given: Read(*) stays before Bash(rm).
  // The answer, in contrast, lists deny, ask, allow and includes empty lists.
  EXPECT_EQ(file_text(file()),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read(*)\",\n      \"Bash(rm)\"\n    ],\n"
            "    \"deny\": [\n      \"Bash(rm)\"\n    ]\n  }\n}");

  // The reader accepts a UTF-8 byte order mark, trims rules, and skips the number and the empty
  // string in the list.
  put_file(file(), "\xEF\xBB\xBF{\"zz\":1,\"model\":{\"b\":1,\"a\":2},\"permissions\":{\"ask\":[\" X(y) \",3,\"\"],\"other\":1}}");
  EXPECT_EQ(answer("permissions_get", ordered_json::object()), "{\"path\":" + path + ",\"deny\":[],\"ask\":[\"X(y)\"],\"allow\":[]}");
  // Saving replaces the whole permissions object, so its key "other" goes, while top-level keys
  // survive. Keys are sorted at every level, so a precedes b inside model, and the byte order mark
  // is gone.
  ASSERT_TRUE(permissions_save({}, {"X(y)"}, {}));
  EXPECT_EQ(file_text(file()),
            "{\n  \"model\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"permissions\": {\n    \"ask\": [\n      \"X(y)\"\n    ]\n  },\n"
            "  \"zz\": 1\n}");
  // With all three lists empty the permissions key itself is removed.
  ASSERT_TRUE(permissions_save({}, {}, {}));
  EXPECT_EQ(file_text(file()), "{\n  \"model\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"zz\": 1\n}");

  const std::string kept = file_text(file());
  // One bad rule refuses the whole save, even though the ask list is valid, and the file keeps its
  // bytes.
  EXPECT_EQ(answer("permissions_save", {{"deny", ordered_json::array()}, {"ask", {"ok(x)"}}, {"allow", {"bad"}}}),
            "error: 规则「bad」缺少括号，格式应为 action(target)");
  EXPECT_EQ(file_text(file()), kept);
  // Valid JSON that is not an object reads as empty lists, but a save is refused because there is
  // no object to merge into.
  put_file(file(), "[1]");
  EXPECT_EQ(answer("permissions_get", ordered_json::object()), "{\"path\":" + path + ",\"deny\":[],\"ask\":[],\"allow\":[]}");
  EXPECT_EQ(permissions_save({}, {}, {}).error(), "settings.json 顶层不是 JSON 对象");
  // A file of nothing but whitespace counts as empty, not as broken JSON, so saving over it is
  // allowed.
  put_file(file(), " \n\t ");
  EXPECT_TRUE(permissions_save({}, {}, {}));
}

TEST_F(Permissions, AFileThatCannotBeReadOrParsedIsNeverOverwritten) {
  put_file(file(), "{\"a\":");
  core::Result<AgentPermissions> broken = permissions_save({}, {"A(b)"}, {});
  ASSERT_FALSE(broken);
  // Only the prefix is compared, since what follows is the parser's own message.
  EXPECT_EQ(broken.error().rfind("settings.json 解析失败: ", 0), 0u) << broken.error();
  EXPECT_EQ(file_text(file()), "{\"a\":");
  put_file(file(), "{\"a\":\"\xff\"}");
  EXPECT_EQ(permissions_get().error(), "读取 settings.json 失败（为保护已有配置已中止）: 内容不是有效的 UTF-8 文本");
  for (const quelt_test::Unreadable& kind : quelt_test::unreadable_kinds()) {
    kind.make(file());
    // Taken after make() has set up the unreadable state, so the later comparison shows what the
    // save changed and not what the setup did.
    const std::string before = quelt_test::snapshot(file());
    core::Result<AgentPermissions> saved = permissions_save({"A(b)"}, {}, {});
    ASSERT_FALSE(saved) << kind.name;
    EXPECT_EQ(saved.error().rfind("读取 settings.json 失败（为保护已有配置已中止）: ", 0), 0u) << saved.error();
    EXPECT_EQ(quelt_test::snapshot(file()), before) << kind.name;
  }
}

}  // namespace
}  // namespace quelt_lib::permissions
