// The hook server started in-process on a free port with its own state objects, a temporary
// HOME, a recorder of UI events and notifications, and the built relays run as a terminal's
// agent runs them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "hooks/hook_server.hpp"
#include "notify/notify_cooldowns.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {

struct RelayRun {
  quelt_lib::core::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the built quelt with these arguments, stdin and environment (nothing else inherited but
// the sanitizer options).
RelayRun run_quelt_relay(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env);

// Everything the backend sends to the front end and the desktop while it lives.
class UiRecorder {
 public:
  UiRecorder();
  ~UiRecorder();
  void set_focused(bool focused);
  // Payloads of the events with this name, parsed, in emission order.
  std::vector<quelt_lib::core::json::Value> payloads(const std::string& name) const;
  std::vector<std::string> raw(const std::string& name) const;
  std::vector<Shown> notifications() const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<Shown> notifications;
    bool focused = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class HookServerTest : public ::testing::Test {
 protected:
  HookServerTest();
  ~HookServerTest() override;

  // A live terminal incarnation under `tab`; its generation.
  uint64_t add_terminal(const std::string& tab);
  void remove_terminal(const std::string& tab);

  RelayRun hook_relay(const std::string& payload, const std::string& tab, uint64_t gen,
                      const std::string& token = "");
  RelayRun statusline_relay(const std::string& payload, const std::string& tab, uint64_t gen);

  // One request straight to the server.
  quelt_lib::core::http::Response request(const std::string& method, const std::string& target,
                                          const std::string& body = "",
                                          std::vector<quelt_lib::core::http::Header> headers = {});
  // Returns once every small post sent before has been handled and its report has gone out: the
  // server handles one request at a time, small bodies in order before large ones, and answers
  // this one last.
  void settle();

  std::vector<quelt_lib::core::json::Value> statuses() const { return ui.payloads("session-status"); }
  void change_settings(const std::function<void(quelt_lib::Settings&)>& change);
  uint16_t port() const { return server->port(); }

  TempHome home;  // first: the environment is set before any thread starts
  UiRecorder ui;
  std::shared_ptr<quelt_lib::core::ManualClock> clock = std::make_shared<quelt_lib::core::ManualClock>();
  quelt_lib::StateRegistry registry;
  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<quelt_lib::agent_state::AgentStateStore> agentStates;
  std::shared_ptr<quelt_lib::hooks::NotifyCooldowns> cooldowns;
  std::shared_ptr<quelt_lib::account_switch::AccountSwitchStore> switchStore;
  std::unique_ptr<quelt_lib::hooks::HookServer> server;
};

// Members of a parsed object, in their order.
std::vector<std::string> keys_of(const quelt_lib::core::json::Value& object);
// The member's string, "" when absent or not a string.
std::string str(const quelt_lib::core::json::Value& object, std::string_view key);
quelt_lib::core::json::Value parse(const std::string& text);

}  // namespace quelt_test
