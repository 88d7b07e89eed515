/*
 * Calls the session commands by name with raw JSON arguments and compares the answer text, so
 * argument decoding, the session code and serialization are checked together. The fixture installs
 * the commands, then registers an AppState with two projects and an AgentStateStore in its own
 * registry. Sessions come from an agy home on disk that a test can fill before it calls.
 */
#include "sessions/session_commands.hpp"

#include <gtest/gtest.h>

#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "config/config.hpp"
#include "state/state_registry.hpp"
#include "agy/agy_fixture.hpp"
#include "support/command_body.hpp"

namespace quelt_lib::sessions {
namespace {

using quelt_test::AgyHome;
using quelt_test::user_line;

// The eleven bodies, called as the dispatcher calls them, over a registry of this test's own.
class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    install_session_commands();
    Config config = default_config();
    config.projects.push_back({"/work/a", "a", std::nullopt, false});
    config.projects.push_back({"/work/b", "b", std::nullopt, false});
    state_ = std::make_shared<AppState>(std::move(config));
    registry_.manage(state_);
    registry_.manage(std::make_shared<agent_state::AgentStateStore>());
  }

  CommandResult call(const std::string& name, const std::string& args) {
    return quelt_test::call_body(name, args, registry_);
  }
  std::string answer(const std::string& name, const std::string& args) {
    return quelt_test::answer_text(call(name, args));
  }

  // Members are built in this order and destroyed in reverse, so the agy home exists before the
  // constructor body runs and outlasts the state and the registry.
  AgyHome agy_;
  std::shared_ptr<AppState> state_;
  StateRegistry registry_;
};

TEST_F(SessionCommandsTest, ListRenameAndSearchThroughTheTable) {
  // The summary time in 2099 is later than the file's own, so it becomes the mtime 4070908800000
  // in the search result below.
  agy_.add_cli_session("/work/a", "s1", "First", user_line("hello world"), "2099-01-01T00:00:00Z");
  // The cut after 31 characters ends inside the key mtime, so its value and the later fields stay
  // out of this check.
  EXPECT_EQ(answer("list_sessions", R"({"projectPath":"/work/a"})").substr(0, 31), R"([{"id":"s1","title":"First","mt)");
  auto renamed = call("rename_session", R"({"sessionId":"s1","title":" Mine "})");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["titleOverrides"]["s1"], "Mine");
  // Search results keep agy's own title; the front end applies the override.
  EXPECT_EQ(answer("search_sessions", R"({"projectPath":null,"query":"WORLD"})"),
            R"([{"projectPath":"/work/a","sessionId":"s1","title":"First","snippet":"hello world",)"
            R"("mtime":4070908800000,"resumable":false}])");
}

// Unknown sessions give an empty answer, not an error. A blank id passes decoding and gets the
// command's own message, while a missing key or a negative todayStartMs is refused as invalid args
// that name the argument.
TEST_F(SessionCommandsTest, ArgumentsAndEmptyAnswers) {
  EXPECT_EQ(answer("preview_session", R"({"projectPath":"/p","sessionId":"none"})"), "[]");
  EXPECT_EQ(answer("session_meta", R"({"projectPath":"/p","sessionId":"none"})"), R"({"model":"","thinking":false})");
  EXPECT_EQ(answer("usage_trend", R"({"todayStartMs":0,"days":2})").substr(0, 2), "[{");
  EXPECT_EQ(answer("usage_range", R"({"startMs":0,"endMs":0})").substr(0, 10), R"({"total":{)");
  EXPECT_EQ(answer("usage_stats", R"({"dayStartMs":3,"weekStartMs":2,"monthStartMs":1})").substr(0, 8), R"({"day":{)");
  EXPECT_EQ(answer("delete_session", R"({"projectPath":"/p","sessionId":" "})"), "error: 会话 ID 为空");
  EXPECT_EQ(answer("delete_session", R"({"projectPath":"/p"})"),
            "error: invalid args `sessionId` for command `delete_session`: command delete_session missing required key sessionId");
  EXPECT_EQ(answer("usage_trend", R"({"todayStartMs":-1,"days":2})").substr(0, 30), "error: invalid args `todayStar");
}

}  // namespace
}  // namespace quelt_lib::sessions
