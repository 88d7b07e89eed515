// Shared pieces of the terminal tests: a private HOME/XDG tree with the stand-in CLIs first on
// PATH, a recorder for UI events and notifications, a fake engineering link, and a fixture that
// registers the state objects the commands look up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_switch/account_switch_store.hpp"
#include "agent_state/agent_state_store.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "core/json.hpp"
#include "index/mcp_pool.hpp"
#include "terminals/spawn.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace fs = std::filesystem;

// The root of this run's private tree; HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR lie below it.
const fs::path& test_root();
fs::path fixtures_bin();
// A fresh, empty folder below the test root.
fs::path fresh_dir(const std::string& name);

struct Event {
  std::string name;
  std::string json;
  quelt_lib::core::json::Value value() const;
};

struct Notification {
  std::string title;
  std::string body;
};

// The decoded `pty-data` bytes of one incarnation among these events, in order.
std::string output_in(const std::vector<Event>& events, const std::string& tabId, uint64_t ptyGen);

// Receives everything the backend sends to the front end and the desktop while it lives.
class UiRecorder {
 public:
  UiRecorder();
  ~UiRecorder();

  void set_focused(bool focused);
  std::vector<Event> events() const;
  std::vector<Event> events_named(const std::string& name) const;
  std::vector<Notification> notifications() const;
  // Waits (up to 20 s) until the predicate holds over the events seen so far; the predicate runs
  // under the recorder's lock, so it must look only at its argument.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) const;
  // The `pty-exit` of that incarnation; nullopt when it did not come.
  std::optional<Event> wait_exit(const std::string& tabId, uint64_t ptyGen) const;
  // Every `pty-data` byte of that incarnation so far, decoded, in order.
  std::string output_of(const std::string& tabId, uint64_t ptyGen) const;
  // Waits until the incarnation's output contains `text`.
  bool wait_output(const std::string& tabId, uint64_t ptyGen, const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<Notification> notifications;
    bool focused = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Stands in for engineering mode: records what the terminals ask of it.
class EngineeringRecorder {
 public:
  EngineeringRecorder();
  ~EngineeringRecorder();

  struct Registered {
    std::string tabId;
    std::string root;
    std::string token;
  };
  std::vector<Registered> registered() const;
  std::vector<std::string> ended() const;      // "tab" or "tab:token"
  std::vector<std::string> emitted() const;    // tab ids
  std::vector<std::string> cancelled() const;  // tab ids asked to cancel
  void set_cancel_answer(bool answer);

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<Registered> registered;
    std::vector<std::string> ended, emitted, cancelled;
    bool cancelAnswer = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The state objects of one test, registered in the process-wide registry while it lives.
class TerminalTest : public ::testing::Test {
 public:
  TerminalTest();
  ~TerminalTest() override;

  // Registers a project folder in the configuration.
  void register_project(const std::string& path);
  void set_settings(const std::function<void(quelt_lib::Settings&)>& change);

  // The start with the defaults of a plain agy terminal in `cwd`.
  quelt_lib::terminals::SpawnRequest request(const std::string& tabId, const std::string& cwd) const;
  quelt_lib::core::Result<uint64_t> spawn(quelt_lib::terminals::SpawnRequest request);
  // Ends every terminal that is still running and waits for their exits.
  void stop_all_and_wait();

  // A session put straight into the table, writing into a pipe whose other end `read_written`
  // reads; for the input rules, which need no process.
  uint64_t put_fake_session(const std::string& tabId, bool localAgy, bool loginTerminal);
  std::string read_written(const std::string& tabId);

  std::shared_ptr<quelt_lib::AppState> app;
  std::shared_ptr<quelt_lib::account_switch::AccountSwitchStore> switchStore;
  std::shared_ptr<quelt_lib::index::mcp_pool::McpPool> pool;
  std::shared_ptr<quelt_lib::agent_state::AgentStateStore> agentStates;
  UiRecorder ui;
  EngineeringRecorder engineering;

 private:
  std::shared_ptr<quelt_lib::StateRegistry> previous_;
  std::map<std::string, int> pipes_;  // tab → read end
};

// What a stand-in recorded with QUELT_STANDIN_RECORD=<prefix>.
struct Recorded {
  std::vector<std::string> argv;  // the stand-in's name first
  std::map<std::string, std::string> env;
  std::string cwd;
};
std::optional<Recorded> read_record(const fs::path& prefix);

// A git repository with one commit in a fresh folder.
fs::path make_repo(const std::string& name);
std::string git(const fs::path& dir, const std::vector<std::string>& args);

}  // namespace quelt_test
