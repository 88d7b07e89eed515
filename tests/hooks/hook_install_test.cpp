// Our `quelt-hook` set in ~/.gemini/config/hooks.json: what is written, byte for byte, how the
// user's other sets survive, removal, the presence test, the commands and the start-up refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "config/config.hpp"
#include "state/state_registry.hpp"
#include "core/fs.hpp"
#include "hooks/hook_install.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace hooks = quelt_lib::hooks;

// Drives the installer, the remover, the presence test and the start-up refresh against a real
// hooks.json below a temporary home. A test seeds the file with write(), calls the function or
// command, and compares the bytes that read() returns, so key order, indentation and the missing
// final newline are all part of what is held fixed. The expected command is built from
// /proc/self/exe, because the installer writes the path of the running program, which here is the
// test binary. The last test goes through the command table instead, where the port comes from the
// loaded settings.
std::string test_executable() { return fs::read_symlink("/proc/self/exe").string(); }

// Plain single quotes are enough here only while the test binary's own path holds no single quote;
// the escaping of such a path has its own test below.
std::string command_for(uint16_t port) { return "'" + test_executable() + "' --hook-relay --port " + std::to_string(port); }

// The `quelt-hook` set as written, indented for its place as a top-level member.
std::string expected_set(uint16_t port) {
  // The command is pasted into JSON text unescaped, so a build path with a double quote or a
  // backslash would make the expectation wrong.
  const std::string cmd = command_for(port);
  // Entry for the events that take hooks directly. Its members stand in byte order: command,
  // timeout, type.
  const std::string hook = "      {\n"
                           "        \"command\": \"" + cmd + "\",\n"
                           "        \"timeout\": 5,\n"
                           "        \"type\": \"command\"\n"
                           "      }\n";
  // The two tool events need one level more: an object that pairs the inner hooks list with the
  // matcher "*".
  const std::string matcher = "      {\n"
                              "        \"hooks\": [\n"
                              "          {\n"
                              "            \"command\": \"" + cmd + "\",\n"
                              "            \"timeout\": 5,\n"
                              "            \"type\": \"command\"\n"
                              "          }\n"
                              "        ],\n"
                              "        \"matcher\": \"*\"\n"
                              "      }\n";
  // Upper case sorts before lower case, which is why "enabled" follows the six event names. No
  // comma or newline ends the text, so a caller can close the document itself.
  return "  \"quelt-hook\": {\n"
         "    \"PostInvocation\": [\n" + hook + "    ],\n"
         "    \"PostToolUse\": [\n" + matcher + "    ],\n"
         "    \"PreInvocation\": [\n" + hook + "    ],\n"
         "    \"PreToolUse\": [\n" + matcher + "    ],\n"
         "    \"SessionStart\": [\n" + hook + "    ],\n"
         "    \"Stop\": [\n" + hook + "    ],\n"
         "    \"enabled\": true\n"
         "  }";
}

// googletest builds a new fixture for each test, so each starts with its own temporary home and no
// hooks.json.
class HookInstallTest : public ::testing::Test {
 protected:
  fs::path file() const { return home.home() / ".gemini" / "config" / "hooks.json"; }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the code under test opens the file. Opening truncates, so nothing of an earlier case
  // remains.
  void write(const std::string& bytes) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // A missing file reads as "", the same as an empty one; tests that care about the difference ask
  // fs::exists.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempHome home;
};

TEST_F(HookInstallTest, InstallingIntoAMissingFileWritesTheSetAlone) {
  // Not even the config directory exists, so the install has to create the parents too.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  ASSERT_TRUE(hooks::install_agy_hooks(45913).ok());
  EXPECT_EQ(read(), "{\n" + expected_set(45913) + "\n}");
  EXPECT_TRUE(hooks::hooks_installed());
  EXPECT_EQ(hooks::global_hooks_json_path(), file());
}

TEST_F(HookInstallTest, OtherSetsKeepTheirContentAndOurSetIsReplacedWhole) {
  // The old set of ours holds a switched-off flag and a Notification list; neither may survive,
  // since the set is replaced and not merged.
  write(R"({"quelt-hook":{"enabled":false,"Notification":[{"type":"command","command":"x"}]},)"
        R"("mine":{"enabled":false,"Stop":[{"type":"command","command":"echo 你好","timeout":3}]}})");
  ASSERT_TRUE(hooks::install_agy_hooks(1234).ok());
  EXPECT_EQ(read(),
            "{\n"
            "  \"mine\": {\n"
            "    \"Stop\": [\n"
            "      {\n"
            "        \"command\": \"echo 你好\",\n"
            "        \"timeout\": 3,\n"
            "        \"type\": \"command\"\n"
            "      }\n"
            "    ],\n"
            "    \"enabled\": false\n"
            "  },\n" +
                expected_set(1234) + "\n}");
}

TEST_F(HookInstallTest, ReadingTheExistingFile) {
  const std::string path = file().string();
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when the install succeeds; a prefix otherwise
  } cases[] = {
      {"byte-order marks and blanks", "\xEF\xBB\xBF\xEF\xBB\xBF \n\t", ""},
      {"byte-order mark before an object", "\xEF\xBB\xBF{\"a\":1}", ""},
      {"empty", "", ""},
      {"top level array", "[1,2]", "hooks.json 顶层不是 JSON 对象"},
      {"top level string", "\"x\"", "hooks.json 顶层不是 JSON 对象"},
      {"broken", "{\"a\":", path + " 解析失败: "},
      {"not UTF-8", "{\"a\":\"\xff\"}", "读取 " + path + " 失败（为保护已有配置已中止）: "},
  };
  // All cases share one path. Marks, blanks or no bytes at all count as an empty document, while a
  // wrong top level, broken JSON or invalid UTF-8 stops the install before it writes.
  for (const Case& c : cases) {
    write(c.content);
    quelt_lib::core::Status s = hooks::install_agy_hooks(7);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
      EXPECT_EQ(read().substr(0, 1), "{") << c.name;  // written back without the marks
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().substr(0, c.error.size()), c.error) << c.name << ": " << s.error();
      EXPECT_EQ(read(), c.content) << c.name;  // untouched
    }
  }
  // Twelve bytes are exactly the opening brace line plus the line for "a"; a kept mark would shift
  // them by three.
  write("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_TRUE(hooks::install_agy_hooks(7).ok());
  EXPECT_EQ(read().substr(0, 12), "{\n  \"a\": 1,\n");

  // A parse error names the position.
  write("{\n  \"a\": 1,\n}");
  quelt_lib::core::Status s = hooks::install_agy_hooks(7);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find(" at line 3 column "), std::string::npos) << s.error();

  // A file that exists but cannot be read is never replaced.
  fs::remove(file());
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop.
  fs::create_directories(file());
  s = hooks::install_agy_hooks(7);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().substr(0, ("读取 " + path).size()), "读取 " + path);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(HookInstallTest, UninstallRemovesOnlyOurSetAndNormalisesTheRest) {
  struct Case {
    const char* name;
    std::string content;
    std::string after;
  } cases[] = {
      {"our set beside another", R"({"quelt-hook":null,"z":{"b":1,"a":[{"y":1,"x":2}]}})",
       "{\n  \"z\": {\n    \"a\": [\n      {\n        \"x\": 2,\n        \"y\": 1\n      }\n    ],\n    \"b\": 1\n  }\n}"},
      {"no set of ours", R"({"b":[],"a":{}})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"top level array", R"([{"b":1,"a":2},3])", "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  },\n  3\n]"},
      {"upper case first", R"({"b":1,"B":2,"a":3})", "{\n  \"B\": 2,\n  \"a\": 3,\n  \"b\": 1\n}"},
  };
  // Removal goes by the key, so a null value is removed as well. The file is rewritten sorted even
  // when it holds no set of ours, and a top level array is accepted here although the install
  // refuses it. Sorting is by byte: "B" (0x42) comes before "a" (0x61).
  for (const Case& c : cases) {
    write(c.content);
    quelt_lib::core::Status s = hooks::uninstall_agy_hooks();
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    EXPECT_EQ(read(), c.after) << c.name;
  }
}

TEST_F(HookInstallTest, UninstallLeavesWhatItCannotReadOrParse) {
  // With no file there is nothing to remove: that is a success, and neither the file nor its
  // directory is created.
  EXPECT_TRUE(hooks::uninstall_agy_hooks().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file().parent_path()));

  // Removal reads more strictly than the install: a byte-order mark or an empty file is a parse
  // error here, and the bytes stay as they were.
  for (const std::string& content : {std::string("\xEF\xBB\xBF{\"quelt-hook\":{}}"), std::string(""), std::string("{")}) {
    write(content);
    quelt_lib::core::Status s = hooks::uninstall_agy_hooks();
    ASSERT_FALSE(s.ok()) << content;
    EXPECT_EQ(s.error().substr(0, std::string("hooks.json 解析失败: ").size()), "hooks.json 解析失败: ");
    EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
    EXPECT_EQ(read(), content);
  }
}

TEST_F(HookInstallTest, PresenceIsTheKeyWhateverItsValue) {
  struct Case {
    std::string content;
    bool installed;
  } cases[] = {
      {R"({"quelt-hook":null})", true},
      {R"({"quelt-hook":{}})", true},
      {R"({"quelt-hook":false,"other":1})", true},
      {R"({"other":{"quelt-hook":{}}})", false},
      {R"(["quelt-hook"])", false},
      {"\xEF\xBB\xBF{\"quelt-hook\":{}}", false},
      {"{\"quelt-hook\":", false},
      {"", false},
  };
  EXPECT_FALSE(hooks::hooks_installed());
  // Only a top-level member counts, not a nested key or an array element. A file that does not
  // parse reports not installed, including the marked one that the installer itself could read.
  for (const Case& c : cases) {
    write(c.content);
    EXPECT_EQ(hooks::hooks_installed(), c.installed) << c.content;
  }
}

TEST_F(HookInstallTest, TheRelayCommandQuotesTheExecutableForAShell) {
  // A shell knows no escape inside single quotes, so the quote in "it's" closes the string, adds
  // an escaped quote and opens a new one.
  EXPECT_EQ(hooks::hook_relay_command("/tmp/it's/quelt", 45913), "'/tmp/it'\\''s/quelt' --hook-relay --port 45913");
  // An empty path still yields a quoted empty word, so the options do not slide into the program's
  // place.
  EXPECT_EQ(hooks::hook_relay_command("", 0), "'' --hook-relay --port 0");
  EXPECT_EQ(hooks::hook_relay_command("/opt/Q Apps/quelt", 65535), "'/opt/Q Apps/quelt' --hook-relay --port 65535");
}

TEST_F(HookInstallTest, StartUpRefreshFollowsThePortOnlyWhenInstalledAndListening) {
  hooks::refresh_hook_entries(45913, true);
  EXPECT_FALSE(fs::exists(file()));  // never installed on its own

  write(R"({"mine":{"b":1}})");
  // The user's compact file comes back byte for byte; any rewrite would have indented it.
  hooks::refresh_hook_entries(45913, true);
  EXPECT_EQ(read(), R"({"mine":{"b":1}})");

  ASSERT_TRUE(hooks::install_agy_hooks(1111).ok());
  hooks::refresh_hook_entries(2222, true);
  EXPECT_NE(read().find(command_for(2222)), std::string::npos);

  // The port could not be bound: the entries keep pointing where they did.
  const std::string before = read();
  // googletest allows one stderr capture at a time, so each must be fetched before the next
  // begins.
  testing::internal::CaptureStderr();
  hooks::refresh_hook_entries(3333, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read(), before);
  EXPECT_EQ(err.substr(0, std::string("hooks 自动更新失败: ").size()), "hooks 自动更新失败: ");
  EXPECT_NE(err.find("3333"), std::string::npos);

  // What the presence test cannot see is not refreshed, even when the installer could read it.
  const std::string marked = "\xEF\xBB\xBF{\"quelt-hook\":{}}";
  write(marked);
  testing::internal::CaptureStderr();
  hooks::refresh_hook_entries(4444, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(), marked);
}

TEST_F(HookInstallTest, CommandsInstallWithTheConfiguredPortRemoveAndReport) {
  quelt_lib::StateRegistry registry;
  quelt_lib::Config config = quelt_lib::default_config();
  // Set before AppState is built from the config; the install further down has to write 50001.
  config.settings.hookPort = 50001;  // as loaded at start
  auto app = std::make_shared<quelt_lib::AppState>(config);
  registry.manage(app);
  // Registers the commands that the lambda looks up; it dereferences find_command's result, so
  // this must come first.
  hooks::install_hook_commands();
  auto call = [&](const char* name) {
    quelt_lib::CommandCall c(name, quelt_lib::core::json::Value::object({}), registry);
    return quelt_lib::current_body(*quelt_lib::find_command(name))(c);
  };

  auto status = call("hooks_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, false);
  auto installed = call("install_hooks");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(read(), "{\n" + expected_set(50001) + "\n}");
  EXPECT_EQ(*call("hooks_status"), true);
  auto removed = call("uninstall_hooks");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->is_null());
  // Removing the last set leaves an empty object, not a deleted file.
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(*call("hooks_status"), false);

  write("[]");
  // The installer's refusal reaches the caller of the command with its text unchanged.
  auto refused = call("install_hooks");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "hooks.json 顶层不是 JSON 对象");
}

}  // namespace
}  // namespace quelt_test
