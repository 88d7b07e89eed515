// A shell under test: a fresh state registry with the objects the shell touches, the headless
// app, and quit hooks that record instead of starting threads, sleeping or ending the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "app/quit.hpp"
#include "app/setup_steps.hpp"
#include "state/state_registry.hpp"
#include "engineering/delivery/delivery.hpp"
#include "index/index_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "ipc/ui_events.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::shell_test {

// Gives each test its own shell surroundings: state objects in a new registry, which takes the
// place of the process-wide one, and quit hooks that record their calls. The constructor saves the
// previous registry and hooks and the destructor restores them, so one test's state does not reach
// the next. Tests change the configuration through set_config, act on the headless app, then read
// the recorders, the emitted events and the index queue. Time is a plain number and thread bodies
// are only stored, so the test decides what happens when.
class ShellTest : public ::testing::Test {
 protected:
  struct Thread {
    std::string name;
    std::function<void()> body;
  };

  ShellTest() {
    Config config;
    config.settings.closeToTray = false;
    state = std::make_shared<AppState>(std::move(config));
    registry->manage(state);
    registry->manage(quit);
    registry->manage(delivery);
    // The state gets the sender and the test keeps the receiver. No indexer is started here, so
    // jobs stay queued until queued_scans takes them.
    index::JobChannel channel = index::make_job_channel();
    jobs = std::make_unique<index::JobReceiver>(channel.receiver);
    index = std::make_shared<index::IndexState>(channel.sender, std::make_shared<index::StatusTable>());
    registry->manage(index);
    saved_registry_ = replace_app_registry(registry);

    // quit_hooks() returns a reference to the live table, so this copy must be made before the
    // assignments below overwrite it.
    saved_hooks_ = quit_hooks();
    QuitHooks& h = quit_hooks();
    h.start_thread = [this](std::string name, std::function<void()> body) {
      threads.push_back({std::move(name), std::move(body)});
    };
    h.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // The wait is recorded before on_wait runs, so the first call gets 1. A test can use it to
    // change state in the middle of a wait.
    h.wait = [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      if (on_wait) on_wait(waits.size());
    };
    // `real` is the hook saved above. Calling through quit_hooks() here would enter this same
    // lambda again.
    h.stop_all_ptys = [this, real = saved_hooks_.stop_all_ptys](AppState& s) {
      log.push_back("stop terminals");
      real(s);
    };
    h.stop_awake = [this] { log.push_back("stop keep-awake"); };
    h.exit_app = [this](platform::App& a) {
      log.push_back("exit");
      a.exit(0);
    };
    h.now_ms = [this] { return now; };
    set_shell_app(&app);
    app.install({nullptr, on_window_event, nullptr});
  }

  // The hooks and the shell pointer refer to this object, so they are replaced here, before its
  // members are destroyed.
  ~ShellTest() override {
    ipc::set_ui_sink({});
    set_shell_app(nullptr);
    quit_hooks() = saved_hooks_;
    replace_app_registry(saved_registry_);
  }

  // `change` runs with the configuration's mutex held, so it must not lock that mutex itself.
  void set_config(const std::function<void(Config&)>& change) {
    std::lock_guard<std::mutex> lock(state->config.mu);
    change(state->config.value);
  }

  std::vector<std::string> event_payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Empties the queue: jobs of other kinds are dropped, and a second call returns only scans
  // queued since the first.
  std::vector<index::ScanProject> queued_scans() {
    std::vector<index::ScanProject> out;
    while (auto job = jobs->try_recv()) {
      if (auto* scan = std::get_if<index::ScanProject>(&*job)) out.push_back(*scan);
    }
    return out;
  }

  uint32_t phase() {
    std::lock_guard<std::mutex> lock(quit->mu);
    return quit->phase;
  }

  // As the first member it is built before the others and destroyed after them, so the state
  // objects live entirely within the temporary home.
  quelt_test::TempHome home;
  platform::headless::HeadlessApp app;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<QuitState> quit = std::make_shared<QuitState>();
  std::shared_ptr<engineering::delivery::Delivery> delivery =
      std::make_shared<engineering::delivery::Delivery>();
  std::shared_ptr<index::IndexState> index;
  std::unique_ptr<index::JobReceiver> jobs;

  std::vector<Thread> threads;  // started, not run: a test runs a body when its timer would fire
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(size_t)> on_wait;  // called with the number of waits so far
  std::vector<std::string> log;
  uint64_t now = 0;

 private:
  std::shared_ptr<StateRegistry> saved_registry_;
  QuitHooks saved_hooks_;
};

}  // namespace quelt_lib::shell_test
