// The MCP page's commands over both files, the switch, what no change may overwrite, and parallel
// changes of one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "mcp/mcp_config.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"
#include "support/config_files.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::mcp {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;
using quelt_test::file_text;
using quelt_test::put_file;

// Calls the commands by name with JSON arguments and compares the answer as text, then checks the
// files on disk. Both scopes live inside the temporary home, so the user's own configuration is
// not touched.
class McpCommands : public ::testing::Test {
 protected:
  McpCommands() { install_mcp_commands(); }
  fs::path project() const { return home_.root() / "proj"; }
  fs::path project_file() const { return project() / ".agents/mcp_config.json"; }
  fs::path global_file() const { return home_.home() / ".gemini/config/mcp_config.json"; }
  // A command without a result answers "null", a failed one "error: " followed by its message.
  std::string answer(const std::string& name, const ordered_json& args) {
    return quelt_test::answer_text(quelt_test::call_body(name, args.dump(), registry_));
  }
  // Adds the scope and its matching path to a copy of the arguments. Anything but exactly
  // "project" gets a null path, including the misspelt "Global" below.
  ordered_json scoped(const char* scope, ordered_json more) {
    more["scope"] = scope;
    more["projectPath"] = scope == std::string("project") ? ordered_json(project().string()) : ordered_json(nullptr);
    return more;
  }

  // Declared before the registry, so the temporary home is in place when the registry is built and
  // outlives it.
  quelt_test::TempHome home_;
  StateRegistry registry_;
};

TEST_F(McpCommands, ListSaveSwitchAndDeleteInBothScopes) {
  // Neither file exists yet, which lists as two empty objects and not as an error.
  EXPECT_EQ(answer("mcp_list", {{"projectPath", nullptr}}), R"({"global":{},"project":{}})");
  // The name is trimmed before it is stored, so " g " becomes "g". The keys come out sorted: args
  // is written before url although the page sent them the other way round.
  EXPECT_EQ(answer("mcp_save", scoped("global", {{"name", " g "}, {"serverJson", R"({"url":"http://x","args":[]})"}})),
            "null");
  EXPECT_EQ(answer("mcp_save", scoped("project", {{"name", "p"}, {"serverJson", R"({"command":"run"})"}})), "null");
  EXPECT_EQ(file_text(global_file()),
            "{\n  \"mcpServers\": {\n    \"g\": {\n      \"args\": [],\n      \"url\": \"http://x\"\n    }\n  }\n}");

  EXPECT_EQ(answer("mcp_set_disabled", scoped("project", {{"name", "p"}, {"disabled", true}})), "null");
  EXPECT_EQ(file_text(project_file()),
            "{\n  \"mcpServers\": {\n    \"p\": {\n      \"command\": \"run\",\n      \"disabled\": true\n    }\n  }\n}");
  EXPECT_EQ(answer("mcp_list", {{"projectPath", project().string()}}),
            R"({"global":{"g":{"args":[],"url":"http://x"}},"project":{"p":{"command":"run","disabled":true}}})");
  // Switching a server on removes the "disabled" key and does not write false, so the entry is
  // again as it was first saved.
  EXPECT_EQ(answer("mcp_set_disabled", scoped("project", {{"name", "p"}, {"disabled", false}})), "null");
  EXPECT_EQ(file_text(project_file()), "{\n  \"mcpServers\": {\n    \"p\": {\n      \"command\": \"run\"\n    }\n  }\n}");
  // Exact names only: the untrimmed name finds nothing, and the file is written all the same.
  put_file(global_file(), R"({"mcpServers":{"g":{}}})");
  EXPECT_EQ(answer("mcp_set_disabled", scoped("global", {{"name", " g "}, {"disabled", true}})), "null");
  // The layout changed from one line to indented text, which is how the write shows although no
  // entry changed.
  EXPECT_EQ(file_text(global_file()), "{\n  \"mcpServers\": {\n    \"g\": {}\n  }\n}");
  EXPECT_EQ(answer("mcp_delete", scoped("global", {{"name", "g"}})), "null");
  // Deleting the last server leaves an empty mcpServers object in the file.
  EXPECT_EQ(file_text(global_file()), "{\n  \"mcpServers\": {}\n}");

  // Scope names are matched by exact case.
  EXPECT_EQ(answer("mcp_set_disabled", scoped("Global", {{"name", "g"}, {"disabled", true}})), "error: 未知作用域: Global");
  // The server "{}" would be refused too, so this also shows that the missing project is reported
  // first.
  EXPECT_EQ(answer("mcp_save", {{"scope", "project"}, {"projectPath", nullptr}, {"name", "x"}, {"serverJson", "{}"}}),
            "error: 未指定项目");
}

TEST_F(McpCommands, ThePageCannotSaveAServerWithNothingToStart) {
  put_file(project_file(), R"({"mcpServers":{"keep":{"command":"k"}}})");
  const std::string before = file_text(project_file());
  const struct {
    const char* serverJson;
    // True when at least one of command, url and serverUrl is text that is not blank. A number
    // does not count as a command, and a blank command does no harm beside a usable serverUrl.
    bool saved;
  } cases[] = {
      {"{}", false},
      {R"({"command":""})", false},
      {R"({"command":" \t"})", false},
      {R"({"command":5,"args":["x"]})", false},
      {R"({"url":"","disabled":true})", false},
      {R"({"command":" ","serverUrl":"http://127.0.0.1:9"})", true},
      {R"({"url":"http://127.0.0.1:9"})", true},
      {R"({"command":"run","disabled":true})", true},
  };
  for (const auto& c : cases) {
    // Starts every case from the same file; otherwise an "s" saved by an earlier case could pass
    // for this one's.
    put_file(project_file(), before);
    const std::string got = answer("mcp_save", scoped("project", {{"name", "s"}, {"serverJson", c.serverJson}}));
    if (c.saved) {
      EXPECT_EQ(got, "null") << c.serverJson;
      EXPECT_TRUE(read_mcp_servers(project_file()).contains("s")) << c.serverJson;
    } else {
      EXPECT_EQ(got, std::string("error: ") + kServerCannotStart) << c.serverJson;
      // A refused save leaves the file byte for byte as it was, including its one-line layout.
      EXPECT_EQ(file_text(project_file()), before) << c.serverJson;
    }
  }
  // The checks before it keep their place; other components' registrations are not the page's.
  EXPECT_EQ(answer("mcp_save", scoped("project", {{"name", " "}, {"serverJson", "{}"}})), "error: 服务器名称不能为空");
  // An array is reported as the wrong kind of JSON, not as a server that cannot start.
  EXPECT_EQ(answer("mcp_save", scoped("project", {{"name", "s"}, {"serverJson", "[]"}})), "error: 服务器配置必须是 JSON 对象");
  // The same "{}" is accepted here: the rule belongs to the page's command, not to the function
  // that writes the file.
  EXPECT_TRUE(mcp_upsert_server("project", project().string(), "bare", "{}"));
}

TEST_F(McpCommands, BrokenFilesListAsEmpty) {
  // Listing tolerates broken JSON, a wrong type at either level and an empty file. The last text
  // is valid apart from the byte order mark (EF BB BF) in front, and lists as empty too.
  for (const char* text : {"{", R"({"mcpServers":[]})", "[]", "", "\xEF\xBB\xBF{\"mcpServers\":{\"a\":{}}}"}) {
    put_file(project_file(), text);
    EXPECT_EQ(read_mcp_server_maps(project().string()).project, ordered_json::object()) << text;
  }
  fs::remove(project_file());
  EXPECT_EQ(read_mcp_servers(project_file()), ordered_json::object());
}

TEST_F(McpCommands, AFileThatCannotBeReadIsNeverOverwritten) {
  // Writing is stricter than listing. A change rewrites the whole file, so treating unreadable
  // contents as empty would replace the user's servers with a single new entry; each of the three
  // changes must therefore fail.
  for (const quelt_test::Unreadable& kind : quelt_test::unreadable_kinds()) {
    kind.make(project_file());
    const std::string before = quelt_test::snapshot(project_file());
    const std::string p = project().string();
    for (core::Status s : {mcp_upsert_server("project", p, "s", "{}"), mcp_remove_server("project", p, "s"),
                           mcp_set_server_disabled("project", p, "s", true)}) {
      ASSERT_FALSE(s) << kind.name;
      EXPECT_EQ(s.error().rfind("MCP 配置文件读取失败: ", 0), 0u) << s.error();
    }
    // Compared after all three attempts, so none of them may have left a trace.
    EXPECT_EQ(quelt_test::snapshot(project_file()), before) << kind.name;
  }
}

// Every change reads the file, edits it and writes it back. Two such rounds that overlapped would
// each save their own copy, and the later write would drop the other's server.
TEST_F(McpCommands, ParallelChangesOfOneFileLoseNothing) {
  const std::string p = project().string();
  constexpr int kWriters = 8;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([w, p] {
      for (int i = 0; i < kEach; ++i) {
        // Writer and round together make the name unique, for example "s3-7", so no entry replaces
        // another.
        const std::string name = "s" + std::to_string(w) + "-" + std::to_string(i);
        // Two spellings of the same folder share the file's lock.
        const std::string where = i % 2 ? p : p + "/";
        EXPECT_TRUE(mcp_upsert_server("project", where, name, R"({"command":"c"})"));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 writers with 15 names each must leave 120 servers; fewer means that a write was lost.
  EXPECT_EQ(read_mcp_servers(project_file()).size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace quelt_lib::mcp
