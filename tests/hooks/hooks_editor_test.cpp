// The hooks editor over the global and a project hooks.json: listing, the written form, our
// read-only set, what no change may overwrite, and edits while the installer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "hooks/hook_install.hpp"
#include "hooks/hooks_editor.hpp"
#include "ipc/command_table.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::hooks {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using quelt_test::file_text;
using quelt_test::put_file;

// Calls the editor's commands with JSON arguments and compares both the answer and the bytes left
// in the hooks.json they address. The scope argument selects the file: the global one in the
// temporary home or the one under the project's .agents directory. answer() turns a result into
// text, "null" for a successful change and "error: " plus the message for a refusal. The
// constructor registers the commands, which must happen before the first answer(). Two tests call
// the editor's functions directly, one of them while the installer writes the same global file
// from another thread.
class HooksEditor : public ::testing::Test {
 protected:
  HooksEditor() { install_hooks_editor_commands(); }
  fs::path global_file() const { return home_.home() / ".gemini/config/hooks.json"; }
  fs::path project() const { return home_.root() / "proj"; }
  fs::path project_file() const { return project() / ".agents/hooks.json"; }
  std::string answer(const std::string& name, const ordered_json& args) {
    return quelt_test::answer_text(quelt_test::call_body(name, args.dump(), registry_));
  }
  // Completes the arguments with scope and project path. The project path is padded with blanks on
  // purpose, so the project cases also show that it is trimmed; other scopes send null.
  ordered_json in(const char* scope, ordered_json more) {
    more["scope"] = scope;
    more["projectPath"] = std::string(scope) == "project" ? ordered_json(" " + project().string() + " ") : nullptr;
    return more;
  }

  quelt_test::TempHome home_;
  StateRegistry registry_;
};

TEST_F(HooksEditor, ListsBothFilesWithOurSetLastAndReadOnly) {
  put_file(global_file(), R"({"quelt-hook":{"Stop":[1]},"zed":{"enabled":"no","Stop":[{}],"PreToolUse":[]},)"
                          R"("alpha":[1],"Beta":{"enabled":false,"PostInvocation":[1],"SessionStart":[2]}})");
  // Two byte-order marks and surrounding blanks are tolerated when the editor reads a file.
  put_file(project_file(), "\xEF\xBB\xBF\xEF\xBB\xBF {\"quelt-hook\":{}} \n");
  const ordered_json listed = ordered_json::parse(answer("hooks_list", {{"projectPath", project().string()}}));
  EXPECT_EQ(listed["globalPath"], global_file().string());
  EXPECT_EQ(listed["projectPath"], project_file().string());
  std::vector<std::string> names;
  for (const auto& h : listed["global"]) names.push_back(h["name"]);
  // The names sort by byte, "Beta" before "alpha", but our set goes to the end although
  // "quelt-hook" would sort before "zed".
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "zed", "quelt-hook"}));
  // Events come in a fixed order, not the file's: SessionStart is listed first though
  // PostInvocation is written first. rawJson is the definition alone, indented and sorted.
  EXPECT_EQ(listed["global"][0].dump(),
            R"({"name":"Beta","scope":"global","enabled":false,"events":["SessionStart","PostInvocation"],)"
            R"("readonly":false,"rawJson":"{\n  \"PostInvocation\": [\n    1\n  ],\n  \"SessionStart\": [\n    2\n  ],\n  \"enabled\": false\n}"})");
  EXPECT_EQ(listed["global"][1]["enabled"], true) << "a definition that is no object";
  EXPECT_EQ(listed["global"][1]["events"], ordered_json::array());
  EXPECT_EQ(listed["global"][2]["enabled"], true) << "a string is no switch";
  // zed's PreToolUse list is empty, so it does not count as an event in use.
  EXPECT_EQ(listed["global"][2]["events"], ordered_json::array({"Stop"}));
  EXPECT_EQ(listed["global"][3]["readonly"], true);
  EXPECT_EQ(listed["project"][0]["readonly"], false) << "only the global file's set is ours";
  // Without a project the path is null and the project list is empty, not an error.
  const ordered_json alone = ordered_json::parse(answer("hooks_list", {{"projectPath", nullptr}}));
  EXPECT_TRUE(alone["projectPath"].is_null());
  EXPECT_EQ(alone["project"], ordered_json::array());
}

TEST_F(HooksEditor, SavesSwitchesAndDeletesInTheSortedForm) {
  // The name loses its blanks, and the definition is parsed and written again, which sorts "a"
  // before "b" whatever the input looked like.
  EXPECT_EQ(answer("hooks_save", in("project", {{"name", " mine "}, {"rawJson", R"( {"enabled":true,"Stop":[{"b":1,"a":2}]} )"}})),
            "null");
  EXPECT_EQ(file_text(project_file()),
            "{\n  \"mine\": {\n    \"Stop\": [\n      {\n        \"a\": 2,\n        \"b\": 1\n      }\n    ],\n"
            "    \"enabled\": true\n  }\n}");
  EXPECT_EQ(answer("hooks_set_enabled", in("project", {{"name", "mine"}, {"enabled", false}})), "null");
  EXPECT_NE(file_text(project_file()).find("\"enabled\": false"), std::string::npos);
  // The new definition has no "enabled", so the false stored by the switch just before has to
  // vanish with the old one.
  EXPECT_EQ(answer("hooks_save", in("project", {{"name", "mine"}, {"rawJson", R"({"PreToolUse":[]})"}})), "null");
  EXPECT_EQ(file_text(project_file()), "{\n  \"mine\": {\n    \"PreToolUse\": []\n  }\n}") << "replaced whole";
  // Deleting a name that is not there succeeds.
  EXPECT_EQ(answer("hooks_delete", in("project", {{"name", "nobody"}})), "null");
  EXPECT_EQ(answer("hooks_delete", in("project", {{"name", "mine"}})), "null");
  EXPECT_EQ(file_text(project_file()), "{}");
  // Deleting from a missing file succeeds too and leaves an empty object behind.
  fs::remove(global_file());
  EXPECT_EQ(answer("hooks_delete", in("global", {{"name", "x"}})), "null");
  EXPECT_EQ(file_text(global_file()), "{}");

  // Neither member is an object, so neither can carry a switch. The compact form matters as well:
  // any rewrite would indent it, so the comparison in the loop catches even a write that changes
  // no value.
  put_file(project_file(), R"({"arr":[1],"num":3})");
  const struct {
    const char* command;
    ordered_json args;
    const char* error;
  } refused[] = {
      {"hooks_save", in("project", {{"name", "  "}, {"rawJson", "{}"}}), "Hook 名称不能为空"},
      {"hooks_save", in("project", {{"name", "x"}, {"rawJson", "[]"}}), "Hook 定义必须是 JSON 对象"},
      {"hooks_set_enabled", in("project", {{"name", "arr"}, {"enabled", true}}), "未找到 Hook「arr」"},
      {"hooks_set_enabled", in("project", {{"name", "num"}, {"enabled", true}}), "未找到 Hook「num」"},
      {"hooks_save", {{"scope", "project"}, {"projectPath", " "}, {"name", "x"}, {"rawJson", "{}"}}, "项目级 Hook 需要先选择项目"},
      {"hooks_delete", {{"scope", "Global"}, {"projectPath", nullptr}, {"name", "x"}}, "未知作用域: Global"},
  };
  // The refusals cover a blank name, a definition that is no object, a blank project path, and
  // "Global", since scopes are case-sensitive.
  for (const auto& r : refused) {
    EXPECT_EQ(answer(r.command, r.args), std::string("error: ") + r.error) << r.command;
    EXPECT_EQ(file_text(project_file()), R"({"arr":[1],"num":3})") << r.command;
  }
  // Only the start of the message is fixed; the parser's own words follow it.
  EXPECT_EQ(answer("hooks_save", in("project", {{"name", "x"}, {"rawJson", "{"}})).rfind("error: Hook JSON 格式错误: ", 0), 0u);
}

TEST_F(HooksEditor, AListUnderAnUnknownEventIsRefused) {
  put_file(project_file(), R"({"keep":{"Stop":[1]}})");
  // The message lists the usable events, so adding an event to the editor changes this text too.
  const std::string known = "，可用事件：SessionStart、PreToolUse、PostToolUse、PreInvocation、PostInvocation、Stop";
  const struct {
    const char* rawJson;
    const char* event;  // nullptr: saved
  } cases[] = {
      {R"({"stop":[{"hooks":[]}]})", "stop"},
      {R"({"enabled":true,"Stop":[1],"PreTool":[]})", "PreTool"},
      {R"({"OnSessionStart":[1],"SessionStart":[1]})", "OnSessionStart"},
      // Members that are not lists pass through unread, as they always did.
      {R"({"Stop":[1],"note":"x","matcher":{"a":[1]},"enabled":"yes"})", nullptr},
      {R"({})", nullptr},
  };
  // A list under an unknown name is refused even when empty, as with "PreTool", and event names
  // are case-sensitive. The file is read anew in each pass because the cases that save change it.
  for (const auto& c : cases) {
    const std::string before = file_text(project_file());
    const std::string got = answer("hooks_save", in("project", {{"name", "x"}, {"rawJson", c.rawJson}}));
    if (c.event) {
      EXPECT_EQ(got, std::string("error: 未知的 Hook 事件「") + c.event + "」" + known) << c.rawJson;
      EXPECT_EQ(file_text(project_file()), before) << c.rawJson;
    } else {
      EXPECT_EQ(got, "null") << c.rawJson;
    }
  }
}

TEST_F(HooksEditor, OurSetIsTheInstallersAlone) {
  put_file(global_file(), R"({"quelt-hook":{"enabled":true}})");
  const std::string before = file_text(global_file());
  // The blanks around the name show that it is trimmed before the comparison; otherwise padding
  // would get past the refusal.
  EXPECT_EQ(answer("hooks_save", in("global", {{"name", " quelt-hook "}, {"rawJson", "{}"}})),
            "error: quelt-hook 为 QUELT 内置状态探针，不可手动修改");
  EXPECT_EQ(answer("hooks_set_enabled", in("global", {{"name", "quelt-hook"}, {"enabled", false}})),
            "error: quelt-hook 为 QUELT 内置探针，请在设置页统一启停");
  EXPECT_EQ(answer("hooks_delete", in("global", {{"name", "quelt-hook"}})), "error: quelt-hook 为 QUELT 内置状态探针，不可删除");
  EXPECT_EQ(file_text(global_file()), before);
  // In a project file the same name is an ordinary set that can be saved and deleted.
  EXPECT_EQ(answer("hooks_save", in("project", {{"name", "quelt-hook"}, {"rawJson", "{}"}})), "null");
  EXPECT_EQ(answer("hooks_delete", in("project", {{"name", "quelt-hook"}})), "null");
}

TEST_F(HooksEditor, AFileThatCannotBeReadIsNeverOverwritten) {
  const std::string prefix = "读取 " + project_file().string() + " 失败（为保护已有配置已中止）: ";
  for (const quelt_test::Unreadable& kind : quelt_test::unreadable_kinds()) {
    kind.make(project_file());
    const std::string before = quelt_test::snapshot(project_file());
    // The braced list runs all three calls before the loop body starts, so the snapshot below
    // covers their combined effect.
    for (core::Status s : {hooks_save("project", project().string(), "x", "{}"),
                           hooks_set_enabled("project", project().string(), "x", true),
                           hooks_delete("project", project().string(), "x")}) {
      ASSERT_FALSE(s) << kind.name;
      EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << s.error();
    }
    EXPECT_EQ(quelt_test::snapshot(project_file()), before) << kind.name;
    // One unreadable file fails the whole listing; it is not shown as an empty project.
    core::Result<ordered_json> listed = hooks_list(project().string());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().rfind(prefix, 0), 0u);
  }
}

TEST_F(HooksEditor, EditsWhileTheInstallerRunsLoseNothing) {
  // The thread only sets a flag, and the assertion on it waits until after the join.
  std::atomic<bool> failed{false};
  std::thread installer([&] {
    for (int i = 0; i < 40; ++i) {
      if (!install_agy_hooks(static_cast<uint16_t>(40000 + i))) failed = true;
    }
  });
  // Both sides change a single file that holds all the sets. If their read and write steps
  // interleaved, one side would write back a document without the other's latest set.
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(hooks_save("global", std::nullopt, "set" + std::to_string(i), R"({"Stop":[1]})"));
  }
  installer.join();
  EXPECT_FALSE(failed);
  const ordered_json doc = ordered_json::parse(file_text(global_file()));
  // Forty saved names, set0 to set39, plus one set of ours: forty installs with changing ports
  // replace the same member.
  EXPECT_EQ(doc.size(), 41u);
  EXPECT_TRUE(doc.contains("quelt-hook"));
}

}  // namespace
}  // namespace quelt_lib::hooks
