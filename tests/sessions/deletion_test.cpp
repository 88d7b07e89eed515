#include "sessions/deletion.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "scrollback/scrollback.hpp"
#include "agy/agy_fixture.hpp"

namespace quelt_lib::sessions {
namespace {

namespace fs = std::filesystem;
using quelt_test::AgyHome;
using quelt_test::ScopedEnv;

constexpr const char* kProject = "/work/proj";

// A HOME with agy data, the stand-in agy as the agyPath setting and a log of its calls.
class DeletionTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so agy_ has to come before log_, whose
  // path lies in its folder. Both variables are in place before a test can start the program,
  // which inherits them.
  DeletionTest()
      : log_(agy_.temp().root() / "agy.log"),
        log_env_("QUELT_AGY_LOG", log_.string()),
        mode_env_("QUELT_AGY_MODE", std::nullopt) {
    Config config = default_config();
    config.settings.agyPath = std::string(QUELT_FIXTURES) + "/bin-sessions/agy";
    state_ = std::make_unique<AppState>(std::move(config));
  }

  // emplace() ends the earlier ScopedEnv before it makes the new one, so a test can change the
  // mode as often as it likes.
  void mode(const char* m) { mode_.emplace("QUELT_AGY_MODE", std::string(m)); }

  // What the application keeps about a session: agent state, scrollback and title override.
  void remember(const std::string& id, bool withTitle = true) {
    agentStates_.sessions[id] = agent_state::AgentState{};
    const fs::path scrollback = scrollback::scrollback_path(kProject, id);
    fs::create_directories(scrollback.parent_path());
    std::ofstream(scrollback) << "screen";
    // Set in memory alone. A config file found later was therefore written by the code under test.
    if (withTitle) state_->config.value.titleOverrides[id] = "mine";
  }

  // True when all three are there. A false result would not show that all are gone, so the test of
  // a successful deletion looks at each by itself.
  bool remembered(const std::string& id) {
    return agentStates_.sessions.contains(id) && fs::exists(scrollback::scrollback_path(kProject, id)) &&
           state_->config.value.titleOverrides.contains(id);
  }

  // No log file counts as no calls.
  std::string calls() {
    auto bytes = core::read_file(log_);
    return bytes ? *bytes : "";
  }

  core::Status remove(const std::string& id) { return delete_session(*state_, agentStates_, kProject, id); }

  AgyHome agy_;
  fs::path log_;
  ScopedEnv log_env_;
  ScopedEnv mode_env_;
  std::optional<ScopedEnv> mode_;
  std::unique_ptr<AppState> state_;
  agent_state::AgentStateStore agentStates_;
};

// Ids are trimmed before the check, so " --all " is refused for its leading dash, with which agy
// could take it for an option. The last one holds U+0085, a control character of two bytes in
// UTF-8.
TEST_F(DeletionTest, RefusedIdsRunNothing) {
  const std::pair<std::string, const char*> cases[] = {
      {"   ", kSessionIdEmpty},  {"", kSessionIdEmpty},         {"-rf", kSessionIdInvalid},
      {" --all ", kSessionIdInvalid}, {"a/b", kSessionIdInvalid},   {"a\\b", kSessionIdInvalid},
      {".", kSessionIdInvalid},   {"..", kSessionIdInvalid},      {"a\tb", kSessionIdInvalid},
      {"a\x7f", kSessionIdInvalid}, {"a\xc2\x85z", kSessionIdInvalid},
  };
  mode("clean");
  for (const auto& [id, message] : cases) {
    auto result = remove(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), message) << id;
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(DeletionTest, SuccessCleansTrimmedIdAndForgetsTheUntrimmedOne) {
  mode("clean");
  agy_.add_conversation_file(agy_.cli(), "abc");
  remember(" abc ");
  // The same id without spaces is a separate entry. agy is given the trimmed id, while the
  // application's own records are removed under the id exactly as passed.
  remember("abc");
  ASSERT_TRUE(remove(" abc "));
  EXPECT_EQ(calls(), "conversations clean --yes abc\n");
  EXPECT_FALSE(agentStates_.sessions.contains(" abc "));
  EXPECT_FALSE(fs::exists(scrollback::scrollback_path(kProject, " abc ")));
  EXPECT_FALSE(state_->config.value.titleOverrides.contains(" abc "));
  EXPECT_TRUE(remembered("abc"));
  // The config is read back from disk, since the title override has to go from the file as well as
  // from memory.
  auto saved = core::read_file(config_path());
  ASSERT_TRUE(saved);
  auto config = read_config(*saved);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->titleOverrides.contains(" abc "));
  EXPECT_TRUE(config->titleOverrides.contains("abc"));
}

TEST_F(DeletionTest, NoTitleOverrideLeavesConfigUnwritten) {
  mode("clean");
  ASSERT_TRUE(remove("plain"));
  // A deletion that removes no title override has nothing to save.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(DeletionTest, AgyRefusalsKeepEverything) {
  struct Case {
    const char* mode;
    std::string message;
  };
  const Case cases[] = {
      {"active", kSessionStillRunning},
      {"keep", kSessionTraceRemains},
      {"fail", "error: conversation store is locked"},
  };
  // The three modes give two fixed messages and one error text that comes from agy itself. After
  // each, all the records of the session must still be there.
  for (const Case& c : cases) {
    mode(c.mode);
    agy_.add_conversation_file(agy_.cli(), "busy");
    remember("busy");
    auto result = remove("busy");
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error(), c.message) << c.mode;
    EXPECT_TRUE(remembered("busy")) << c.mode;
  }
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(DeletionTest, AgyThatCannotStart) {
  state_->config.value.settings.agyPath = (agy_.temp().root() / "missing-agy").string();
  // The setting names a missing file and PATH a folder without programs, so an agy installed on
  // the machine cannot be found by name either.
  ScopedEnv path("PATH", (agy_.temp().root() / "empty-bin").string());
  auto result = remove("x");
  ASSERT_FALSE(result);
  // Just the beginning is compared, as the rest depends on why the start failed.
  EXPECT_TRUE(result.error().starts_with("无法启动 agy: ")) << result.error();
}

TEST_F(DeletionTest, CompactPassesAgyAnswerThrough) {
  const std::tuple<const char*, bool, std::string> cases[] = {
      {"compact", true, "Compacted 3 conversations"},
      {"silent", true, ""},
      {"fail", false, "error: conversation store is locked"},
  };
  for (const auto& [m, ok, text] : cases) {
    mode(m);
    auto result = compact_sessions(*state_);
    ASSERT_EQ(result.ok(), ok) << m;
    EXPECT_EQ(ok ? *result : result.error(), text) << m;
  }
  // The log grows over the three cases, and the call that failed is in it too.
  EXPECT_EQ(calls(), "conversations compact --yes\nconversations compact --yes\nconversations compact --yes\n");
}

}  // namespace
}  // namespace quelt_lib::sessions
