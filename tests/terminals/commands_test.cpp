// The sixteen command bodies as the command table runs them: argument reading and answers.
#include <future>
#include <memory>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/not_implemented.hpp"
#include "terminals/commands.hpp"
#include "terminal_fixture.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;

// Drives the command bodies by name, the way the front end does, instead of calling the functions
// behind them. The constructor installs the bodies, call() sends JSON arguments through the table
// and the dispatcher and flattens the answer to one string, and the destructor takes the bodies
// out again, so a test only has to compare text.
class CommandsTest : public TerminalTest {
 public:
  CommandsTest() { quelt_lib::terminals::install_terminal_commands(); }
  // The bodies live outside the fixture, so a name left out of kNames would stay installed after
  // the test that put it there.
  ~CommandsTest() override {
    for (const char* name : kNames) quelt_lib::install_command_body(name, nullptr);
  }

  // Read by the destructor and by EveryBodyIsInstalled: a new command has to be added here to be
  // both checked and removed.
  static constexpr const char* kNames[] = {
      "active_session_count", "agy_env_conflicts", "agy_path_info", "cli_set_path", "decision_answer", "pty_kill",
      "pty_resize", "pty_spawn", "pty_write", "scrollback_delete", "agy_path_test", "agy_update", "cli_engines",
      "scrollback_gc", "scrollback_load", "scrollback_save"};

  // The answer as the front end would see it: compact JSON, or "error: <message>".
  std::string call(const std::string& name, const std::string& args) {
    // The expectation below only records a failure and carries on, hence the separate null test
    // before entry is dereferenced.
    const quelt_lib::CommandEntry* entry = quelt_lib::find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return "";
    auto parsed = json::parse(args, {.keep_duplicates = false, .track_positions = false});
    EXPECT_TRUE(parsed.ok()) << args;
    // Through the dispatcher, which also runs what a body hands over to finish later.
    auto answered = std::make_shared<std::promise<quelt_lib::InvokeAnswer>>();
    // The future is taken before the command runs, because the answer may be set from inside
    // run_command or some time after it returned.
    std::future<quelt_lib::InvokeAnswer> answer = answered->get_future();
    quelt_lib::Invoke invoke;
    invoke.name = name;
    invoke.args = std::move(*parsed);
    // The callback holds its own reference to the promise, so an answer that comes after the wait
    // below has given up still finds a live promise. A promise accepts one value only, so a body
    // must answer once.
    invoke.resolve = [answered](quelt_lib::InvokeAnswer a) { answered->set_value(std::move(a)); };
    quelt_lib::run_command(*entry, std::move(invoke));
    // Bounds the wait, so a body that never resolves shows up as a text mismatch instead of
    // hanging the run.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    const quelt_lib::InvokeAnswer a = answer.get();
    return a.ok ? a.payload : "error: " + a.payload;
  }
};

// Empty arguments are enough here: a body that complains about a missing argument is installed all
// the same, and only the placeholder's message counts as a failure.
TEST_F(CommandsTest, EveryBodyIsInstalled) {
  for (const char* name : kNames) {
    EXPECT_NE(call(name, "{}"), std::string("error: ") + quelt_lib::kNotImplemented) << name;
  }
}

TEST_F(CommandsTest, AnswersAndArgumentErrors) {
  // This one terminal is behind several rows: it makes the session count 1, makes agy_update
  // refuse, and takes the pty_write input.
  put_fake_session("t", true, false);
  const std::string agy = (fixtures_bin() / "agy").string();
  struct Case {
    std::string name, args, expected;
  };
  // The rows run in order against shared state. The same scrollback_load answers null, then the
  // saved text after scrollback_save, then null again after scrollback_delete. The number rows sit
  // outside their types: -1 is no u64, and 70000 is above the u16 maximum of 65535.
  const Case cases[] = {
      {"active_session_count", "{}", "1"},
      {"agy_env_conflicts", "{}", "[]"},
      {"agy_path_info", "{}", R"({"display":")" + agy + R"(","source":"path"})"},
      {"agy_path_test", "{}", R"("agy 1.0.0-standin")"},
      {"agy_update", "{}", R"(error: 仍有 1 个会话在运行，请先关闭所有终端标签再执行更新（agy 可执行文件被占用时无法替换）)"},
      {"cli_set_path", R"({"id":"agy","path":"/x"})", "error: 仅支持配置 codex 或 claude 的路径，收到：agy"},
      {"pty_write", R"({"tabId":"t","data":"hi","ptyGen":null,"application":null})", "null"},
      {"pty_write", R"({"tabId":"t","data":"hi","application":true})", "error: 应用代发必须绑定进程代次。"},
      {"pty_write", R"({"tabId":"t","data":"hi","ptyGen":-1})",
       "error: invalid args `ptyGen` for command `pty_write`: invalid value: integer `-1`, expected u64"},
      {"pty_write", R"({"tabId":"t","data":"hi","application":"yes"})",
       R"(error: invalid args `application` for command `pty_write`: invalid type: string "yes", expected a boolean)"},
      {"pty_resize", R"({"tabId":"t","cols":0,"rows":0})", "null"},
      {"pty_kill", R"({"tabId":"none"})", "null"},
      {"decision_answer", R"({"tabId":"t","sessionId":"s","ptyGen":1,"decisionId":"d","current":12,"selected":0})",
       "error: 问题或选项无效"},
      {"pty_spawn", R"({"tabId":"n","cwd":"/","args":[],"cols":0,"rows":0,"colorScheme":"dark","engine":"Codex"})",
       "error: 不支持的执行引擎：Codex"},
      {"pty_spawn",
       R"({"tabId":"n","cwd":"/","args":[],"cols":0,"rows":0,"colorScheme":"dark","continuation":{"host":1}})",
       "error: invalid args `continuation` for command `pty_spawn`: invalid type: integer `1`, expected a string"},
      {"pty_spawn",
       R"({"tabId":"n","cwd":"/","args":[],"cols":0,"rows":0,"colorScheme":"dark","start":{"mode":"yolo","permissionMode":"yolo"}})",
       "error: 不支持的执行模式：yolo"},
      {"pty_spawn", R"({"tabId":"n","cwd":"/","args":[],"cols":0,"rows":0,"colorScheme":"dark","start":{"effort":1}})",
       "error: invalid args `start` for command `pty_spawn`: invalid type: integer `1`, expected a string"},
      {"pty_spawn", R"({"tabId":"n","cwd":"/","args":[],"cols":70000,"rows":0,"colorScheme":"dark"})",
       "error: invalid args `cols` for command `pty_spawn`: invalid value: integer `70000`, expected u16"},
      {"scrollback_load", R"({"projectPath":"/p","sessionId":"s"})", "null"},
      {"scrollback_save", R"({"projectPath":"/p","sessionId":"s","data":"\u001b[1mhi"})", "null"},
      {"scrollback_load", R"({"projectPath":"/p","sessionId":"s"})", R"("\u001b[1mhi")"},
      {"scrollback_delete", R"({"projectPath":"/p","sessionId":"s"})", "null"},
      {"scrollback_load", R"({"projectPath":"/p","sessionId":"s"})", "null"},
      {"scrollback_gc", "{}", "null"},
  };
  // Several rows share a command name, so the arguments are printed too, to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << c.args;
  // Four rows write to this terminal and three of them are refused. Finding just "hi" shows that
  // the refused ones left no bytes behind.
  EXPECT_EQ(read_written("t"), "hi");
  const std::string engines = call("cli_engines", "{}");
  // Only the start of the list is compared: agy has to come first, with id as its first key, while
  // the remaining fields may vary.
  EXPECT_TRUE(engines.starts_with(R"([{"id":"agy",)")) << engines;
}

}  // namespace
}  // namespace quelt_test
