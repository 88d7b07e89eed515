// Engineering mode with everything around it in this process: the state objects in the
// process-wide registry, the hook server on a free port with the write gate installed, the
// terminals' link, and recorders of the UI events, the phone frames and the batch outcomes.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "core/json.hpp"
#include "engineering/batch_outcome.hpp"
#include "engineering/engineering.hpp"
#include "hooks/hook_server.hpp"
#include "index/mcp_pool.hpp"
#include "ipc/command_call.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace fs = std::filesystem;

class EngineeringTest : public ::testing::Test {
 protected:
  EngineeringTest();
  ~EngineeringTest() override;

  // A fresh canonical folder below the temporary tree.
  fs::path project(const std::string& name);
  // A record as a terminal start registers it; its token.
  std::string add_record(const std::string& tab, const fs::path& root);

  // One post to /quelt-hook with the token header; the reply's body. Returns after the server's
  // handling (and so the emission) of the post is done.
  std::string hook(const std::string& tab, const std::string& token, const std::string& payload);
  // A payload of `event` in the conversation and folder given, with more members appended.
  static std::string payload(const std::string& event, const std::string& conversation, const fs::path& cwd,
                             const std::string& more = "");
  // A PreToolUse (or PostToolUse) of a write tool.
  static std::string write_payload(const std::string& event, const std::string& conversation, const fs::path& cwd,
                                   const std::string& tool, const std::string& id, const std::string& target);

  // The command's answer as compact JSON, or "error: <message>".
  std::string call(const std::string& name, const std::string& argsJson);
  quelt_lib::core::json::Value status(const std::string& tab);
  // Begins a batch, confirms the conversation and approves the scope with one command; the id.
  std::string approved_batch(const std::string& tab, const std::string& token, const fs::path& root,
                             const std::string& pathsJson, const std::string& conversation = "conv-1",
                             const std::string& commandsJson = R"([["true"]])");

  std::vector<quelt_lib::core::json::Value> states(const std::string& tab) const;  // engineering-state payloads
  std::vector<quelt_lib::core::json::Value> events_named(const std::string& name) const;
  std::vector<std::string> phone_frames() const;
  std::vector<quelt_lib::engineering::BatchOutcome> outcomes() const;
  void clear_recorded();
  // Waits (up to 20 s) until the predicate holds over the engineering-state payloads.
  bool wait_states(const std::function<bool(const std::vector<quelt_lib::core::json::Value>&)>& done) const;

  TempHome home;
  std::shared_ptr<quelt_lib::StateRegistry> registry = std::make_shared<quelt_lib::StateRegistry>();
  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<quelt_lib::engineering::Engineering> engineering;
  std::shared_ptr<quelt_lib::account_switch::AccountSwitchStore> switchStore;
  std::shared_ptr<quelt_lib::index::mcp_pool::McpPool> pool;
  std::unique_ptr<quelt_lib::hooks::HookServer> server;

 private:
  struct Recorded {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> frames;
    std::vector<quelt_lib::engineering::BatchOutcome> outcomes;
  };
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<quelt_lib::StateRegistry> previous_;
};

std::string quoted(const std::string& text);  // a JSON string
std::string text_of(const quelt_lib::core::json::Value& object, std::string_view key);

}  // namespace quelt_test
