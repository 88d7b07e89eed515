// Spawn, exit, kill and Ctrl-C of real terminals running the stand-in agy, whose scripted write
// turn goes through the installed hook entries, `quelt --hook-relay` and the write gate.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "engineering_fixture.hpp"
#include "terminals/pty_control.hpp"
#include "terminals/spawn.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {
namespace {

namespace qc = quelt_lib::core;
namespace json = qc::json;
using namespace std::chrono_literals;

class TerminalEngineeringTest : public EngineeringTest {
 protected:
  TerminalEngineeringTest() {
    root = project("proj");
    fs::create_directories(root / "src");
    {
      // The block gives the lock back as soon as the project and the agy path are set, before any
      // terminal is spawned.
      std::lock_guard lock(app->config.mu);
      quelt_lib::ProjectEntry entry;
      entry.path = root.string();
      entry.name = "proj";
      app->config.value.projects.push_back(entry);
      app->config.value.settings.agyPath = std::string(QUELT_FIXTURES) + "/bin/agy";
    }
    // The hook runs as a shell command, so single quotes keep a program path with spaces in one
    // piece. The port is known only once the server is up.
    const std::string relay = std::string("'") + QUELT_BIN + "' --hook-relay --port " + std::to_string(server->port());
    std::string events;
    for (const char* e : {"SessionStart", "PreToolUse", "PostToolUse", "Stop"}) {
      events += std::string(events.empty() ? "" : ",") + quoted(e) + ":[{\"command\":" + quoted(relay) + "}]";
    }
    fs::create_directories(home.home() / ".gemini" / "config");
    // The temporary stream closes at the end of this statement, so the hooks file is complete
    // before the first spawn.
    std::ofstream(home.home() / ".gemini" / "config" / "hooks.json") << "{\"quelt-hook\":{" << events << "}}";
  }

  // Stopping is not immediate: the loop polls until the session table is empty, for at most 200
  // times 25 ms, or 5 seconds, so terminals can end while the app still exists.
  ~TerminalEngineeringTest() override {
    quelt_lib::terminals::stop_all_ptys(*app);
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(app->sessions->mu);
        if (app->sessions->value.empty()) break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }

  // Returns the generation that separates this terminal from earlier ones on the same tab, or 0
  // with a test failure if the spawn fails.
  uint64_t spawn(const std::string& tab) {
    quelt_lib::terminals::SpawnRequest req;
    req.tabId = tab;
    req.cwd = root.string();
    req.colorScheme = "dark";
    auto gen = quelt_lib::terminals::pty_spawn_main(app, switchStore, quelt_lib::index::mcp_pool::mcp_pool_token_for(*pool, req.cwd), req);
    EXPECT_TRUE(gen.ok()) << gen.error();
    return gen.ok() ? *gen : 0;
  }

  void type(const std::string& tab, const std::string& text) {
    auto written = quelt_lib::terminals::pty_write(*app, *switchStore, tab, text, std::nullopt, false);
    EXPECT_TRUE(written.ok()) << written.error();
  }

  // The decoded output of the incarnation so far.
  std::string output(const std::string& tab, uint64_t gen) { return collected(tab, gen); }
  // Polls for up to 20 seconds over everything printed so far. Text from an earlier step matches
  // at once, so each wait needs a text that is new at that point.
  bool wait_output(const std::string& tab, uint64_t gen, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (collected(tab, gen).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no " << text << " in " << collected(tab, gen);
    return false;
  }
  // Looks from the newest event back and judges just the tab's latest state. The callback gets a
  // null pointer if the event has no snapshot field, and a JSON null once the record has ended.
  bool wait_snapshot(const std::string& tab, const std::function<bool(const json::Value*)>& done) {
    return wait_states([&](const std::vector<json::Value>& all) {
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (text_of(*it, "tabId") == tab) return done(it->find("snapshot"));
      }
      return false;
    });
  }

  fs::path root;
  // Member initializers run before the constructor body, so both variables are in place before a
  // terminal can inherit them.
  ScopedEnv writeTurn{"QUELT_STANDIN_WRITE_TURN", "1"};
  ScopedEnv path{"PATH", std::string(QUELT_FIXTURES) + "/bin:/usr/bin:/bin"};

 private:
  std::string collected(const std::string& tab, uint64_t gen);
};

// Joins the decoded chunks before anyone searches them, so a text split over two events is still
// found. Chunks of other generations are skipped.
std::string TerminalEngineeringTest::collected(const std::string& tab, uint64_t gen) {
  std::string out;
  for (const json::Value& v : events_named("pty-data")) {
    if (text_of(v, "tabId") != tab || v.find("ptyGen")->uint_value() != gen) continue;
    if (auto bytes = qc::base64_decode(text_of(v, "data")); bytes.ok()) out += *bytes;
  }
  return out;
}

TEST_F(TerminalEngineeringTest, AScriptedWriteTurnThroughTheRelay) {
  const uint64_t gen = spawn("t1");
  ASSERT_TRUE(wait_output("t1", gen, "ready"));
  ASSERT_TRUE(wait_snapshot("t1", [](const json::Value* s) {
    return s && s->is_object() && text_of(*s, "conversation") == "standin-conversation";
  }));
  json::Value s = status("t1");
  EXPECT_EQ(text_of(s, "root"), root.string());
  EXPECT_TRUE(s.find("hookSeen")->bool_value());

  ASSERT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"ENG"})"), "null");
  // The batch id exists only after begin, and approval has to name it. Approved here is the folder
  // src/, so the next write passes and the one to README.md does not.
  const std::string batchId = text_of(status("t1"), "batchId");
  ASSERT_EQ(call("engineering_approve", R"({"tabId":"t1","batchId":")" + batchId +
                                            R"(","plan":"p","paths":["src/"],"commands":[["true"]]})"),
            "null");

  type("t1", "write write_file c1 src/a.txt\r");
  ASSERT_TRUE(wait_output("t1", gen, "wrote:src/a.txt"));
  EXPECT_NE(output("t1", gen).find(R"(decision:{"decision":"allow"})"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "src" / "a.txt"));

  type("t1", "write edit_file c2 README.md\r");
  ASSERT_TRUE(wait_output("t1", gen, "目标文件超出已批准范围"));
  EXPECT_FALSE(fs::exists(root / "README.md")) << "denied writes are not made";
  EXPECT_TRUE(status("t1").find("writeDenied")->bool_value());

  type("t1", "write write_file c3 src/b.txt\r");
  ASSERT_TRUE(wait_output("t1", gen, "wrote:src/b.txt"));
  // Nothing has been verified yet, so the request to stop is answered with "continue" and the
  // status shows a reminder.
  type("t1", "stop NO_TOOL_CALL true 0 false\r");
  ASSERT_TRUE(wait_output("t1", gen, R"(decision:{"decision":"continue")"));
  EXPECT_EQ(text_of(status("t1"), "notice"), "已提醒收尾，等待编排者运行 VERIFY");

  // A lone Ctrl-C closes the continuation, then ends the stand-in; its exit ends the record.
  type("t1", "\x03");
  ASSERT_TRUE(wait_snapshot("t1", [](const json::Value* s) { return s && s->is_null(); }));
  bool cancelled = false;
  // The notice was shown before the record ended, and the latest snapshot is now null, so all
  // recorded states are searched.
  for (const json::Value& v : states("t1")) {
    const json::Value* snap = v.find("snapshot");
    if (snap && snap->is_object() && text_of(*snap, "notice") == "已取消本轮续跑") cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(call("engineering_status", R"({"tabId":"t1"})"), "null");
}

TEST_F(TerminalEngineeringTest, AnOlderTerminalsExitLeavesTheNewerRecordAndKillEndsIt) {
  const uint64_t first = spawn("t1");
  ASSERT_TRUE(wait_output("t1", first, "ready"));
  ASSERT_EQ(call("engineering_begin", R"({"tabId":"t1","mode":"LITE"})"), "null");
  const std::string oldBatch = text_of(status("t1"), "batchId");

  // Spawned on the same tab while the first terminal still runs. The first one's exit arrives
  // later and must not remove the record that now belongs to this generation.
  const uint64_t second = spawn("t1");
  ASSERT_TRUE(wait_output("t1", second, "ready"));
  // The first incarnation's exit has come and gone; the second's record stays.
  for (int i = 0; i < 100 && events_named("pty-exit").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(events_named("pty-exit").empty());
  // Gives the handling that follows the exit event time to do its work, so a wrongly removed
  // record would show below.
  std::this_thread::sleep_for(200ms);
  json::Value s = status("t1");
  ASSERT_TRUE(s.is_object()) << "the newer record was removed";
  EXPECT_EQ(text_of(s, "batchId"), "") << "a new spawn starts without the old batch " << oldBatch;

  quelt_lib::terminals::pty_kill(*app, "t1");
  // Asked without a wait: the record has to be gone when pty_kill returns. The event may come
  // later, so that is polled.
  EXPECT_EQ(call("engineering_status", R"({"tabId":"t1"})"), "null");
  ASSERT_TRUE(wait_snapshot("t1", [](const json::Value* s) { return s && s->is_null(); }));
}

}  // namespace
}  // namespace quelt_test
