/*
 * Moves one shared QuitState through its phases, each change made under its mutex. request_quit
 * opens an attempt, tells the front end its number and starts a watchdog; quit_ready, quit_cancel
 * or the watchdog then decides that attempt, and a stale number changes nothing. The path that
 * sets Exiting does the teardown, so terminals and the keep-awake child are stopped before the
 * process is asked to end. Window events feed in here too: a close hides the window or requests a
 * quit, and a focus queues index scans.
 */
#include "app/quit.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_commands.hpp"
#include "app/app_info.hpp"
#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_table.hpp"
#include "app/setup_steps.hpp"
#include "state/state_registry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "engineering/checks/command_runner.hpp"
#include "engineering/delivery/delivery.hpp"
#include "index/index_state.hpp"
#include "platform/platform.hpp"
#include "terminals/pty_control.hpp"

namespace quelt_lib {

namespace {

using Phase = QuitState::Phase;

std::shared_ptr<QuitState> quit_state() { return app_registry().try_get<QuitState>(); }

// Only tells the work to stop; waiting is left to the caller. Running checks are killed even when
// no Delivery is registered.
void stop_deliveries() {
  if (auto delivery = app_registry().try_get<engineering::delivery::Delivery>()) {
    engineering::delivery::delivery_stop_all(*delivery);
  }
  engineering::checks::kill_running_checks();
}

// Without a Delivery nothing counts as running, so the wait in quit_ready ends at once.
bool deliveries_running() {
  auto delivery = app_registry().try_get<engineering::delivery::Delivery>();
  return delivery && engineering::delivery::running_task_count(*delivery) > 0;
}

void stop_terminals() {
  if (auto state = app_registry().try_get<AppState>()) quit_hooks().stop_all_ptys(*state);
}

// A failed start is logged and not reported to the caller; quit_ready still reaches the exit on
// its own thread.
void start_detached(std::string name, std::function<void()> body) {
  core::Status started = core::spawn_named_detached(std::move(name), std::move(body));
  if (!started) core::log_line("无法启动退出线程：%s", started.error().c_str());
}

void exit_now(platform::App& app) {
  if (app.exit(0)) return;
  // No loop takes the request: end here, without running static destructors under the feet of
  // threads that still run.
  std::fflush(nullptr);
  ::_exit(0);
}

CommandResult quit_ready_command(CommandCall& call) {
  const uint32_t attemptId = call.arg<uint32_t>("attemptId");
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  return from_status(quit_ready(*app, attemptId));
}

CommandResult quit_cancel_command(CommandCall& call) {
  const uint32_t attemptId = call.arg<uint32_t>("attemptId");
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  return from_status(quit_cancel(*app, attemptId));
}

}  // namespace

QuitHooks default_quit_hooks() {
  QuitHooks hooks;
  hooks.start_thread = start_detached;
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // A separate copy, so replacing one of the two hooks later leaves the other as it was.
  hooks.wait = hooks.sleep;
  hooks.stop_all_ptys = terminals::stop_all_ptys;
  hooks.stop_awake = stop_awake_process;
  hooks.exit_app = exit_now;
  hooks.now_ms = core::now_ms;
  return hooks;
}

QuitHooks& quit_hooks() {
  static QuitHooks* hooks = new QuitHooks(default_quit_hooks());  // used by late threads: never freed
  return *hooks;
}

void request_quit(platform::App& app) {
  auto quit = quit_state();
  if (!quit) return;
  uint32_t attempt = 0;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(quit->mu);
    if (quit->phase == Phase::Idle) {
      quit->counter += 1;
      quit->attemptId = quit->counter;
      quit->phase = Phase::AwaitingFrontEnd;
      // Only a new attempt gets a watchdog. A repeated request sends the same number again and
      // does not extend the deadline.
      fresh = true;
    } else if (quit->phase != Phase::AwaitingFrontEnd) {
      return;
    }
    attempt = quit->attemptId;
  }
  if (fresh) {
    // The number is copied but the app is captured by reference, so it must outlive this detached
    // thread. Starting it before the emit keeps a deadline even when the front end cannot be
    // notified.
    quit_hooks().start_thread("quit-watchdog", [&app, attempt] { quit_watchdog(app, attempt); });
  }
  core::Status sent = app.emit(ipc::events::kAppQuitting.name, std::to_string(attempt));
  if (!sent) core::log_line("%s%s", kQuitNotifyFailed, sent.error().c_str());
}

void quit_watchdog(platform::App& app, uint32_t attemptId) {
  quit_hooks().sleep(kQuitWatchdogDelay);
  auto quit = quit_state();
  if (!quit) return;
  {
    std::lock_guard<std::mutex> lock(quit->mu);
    // The number matters as well as the phase. If attempt 1 is cancelled and attempt 2 starts 3 s
    // after it, watchdog 1 wakes at 6 s, finds number 2 and leaves; watchdog 2 acts at 9 s.
    if (quit->phase != Phase::AwaitingFrontEnd || quit->attemptId != attemptId) return;
    quit->phase = Phase::Exiting;
  }
  // The front end never answered: deliveries are told to stop but not awaited.
  stop_deliveries();
  stop_terminals();
  quit_hooks().stop_awake();
  quit_hooks().exit_app(app);
}

core::Status quit_ready(platform::App& app, uint32_t attemptId) {
  auto quit = quit_state();
  if (!quit) return core::fail(kQuitAttemptStale);
  {
    std::lock_guard<std::mutex> lock(quit->mu);
    if (quit->phase != Phase::AwaitingFrontEnd || quit->attemptId != attemptId) {
      return core::fail(kQuitAttemptStale);
    }
    // From here the watchdog and quit_cancel find the wrong phase and do nothing.
    quit->phase = Phase::FrontEndReady;
  }
  // Started before the deliveries are stopped, so the fallback's 2 s also cover a stop that hangs.
  quit_hooks().start_thread("quit-exit", [&app, attemptId] { quit_exit_thread(app, attemptId); });
  stop_deliveries();
  // At most 15 waits of 100 ms, 1.5 s in all, which is shorter than the fallback's delay.
  for (int check = 0; check < kDeliveryChecks && deliveries_running(); ++check) {
    quit_hooks().wait(kDeliveryCheckInterval);
  }
  quit_app_sequence(app, attemptId);
  return {};
}

void quit_exit_thread(platform::App& app, uint32_t attemptId) {
  quit_hooks().sleep(kQuitExitDelay);
  quit_app_sequence(app, attemptId);
}

void quit_app_sequence(platform::App& app, uint32_t attemptId) {
  auto quit = quit_state();
  if (!quit) return;
  {
    std::lock_guard<std::mutex> lock(quit->mu);
    // quit_ready and the fallback thread both come here; the first sets Exiting and the second
    // returns.
    if (quit->phase != Phase::FrontEndReady || quit->attemptId != attemptId) return;
    quit->phase = Phase::Exiting;
  }
  stop_terminals();
  quit_hooks().stop_awake();
  quit_hooks().exit_app(app);
}

core::Status quit_cancel(platform::App& app, uint32_t attemptId) {
  auto quit = quit_state();
  if (!quit) return core::fail(kQuitAttemptStale);
  {
    std::lock_guard<std::mutex> lock(quit->mu);
    if (quit->phase != Phase::AwaitingFrontEnd || quit->attemptId != attemptId) {
      return core::fail(kQuitAttemptStale);
    }
    // The sleeping watchdog is not stopped; it finds the phase changed when it wakes. The next
    // request takes a higher number.
    quit->phase = Phase::Idle;
  }
  show_main_window(app);
  return {};
}

void on_window_event(platform::App& app, const platform::WindowEvent& event) {
  auto state = app_registry().try_get<AppState>();
  if (!state) return;
  if (event.kind == platform::WindowEvent::Kind::CloseRequested) {
    bool closeToTray;
    {
      std::lock_guard<std::mutex> lock(state->config.mu);
      closeToTray = state->config.value.settings.closeToTray;
    }
    if (closeToTray) {
      (void)app.hide_window(event.window_label);
    } else {
      request_quit(app);
    }
    return;
  }
  if (event.kind != platform::WindowEvent::Kind::Focus || !event.focused) return;

  bool indexEnabled;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(state->config.mu);
    indexEnabled = state->config.value.settings.indexEnabled;
    for (const ProjectEntry& p : state->config.value.projects) paths.push_back(p.path);
  }
  if (!indexEnabled) return;
  auto index = app_registry().try_get<index::IndexState>();
  if (!index) return;
  {
    // Taken after the configuration lock is released; apart from the job channel's lock.
    std::lock_guard<std::mutex> lock(index->focusMu);
    const uint64_t now = quit_hooks().now_ms();
    // A clock set back counts as no time passed. With a last refresh at 100000, a focus at 129999
    // is skipped and one at 130000 scans.
    const uint64_t since = now >= index->lastFocusRefreshMs ? now - index->lastFocusRefreshMs : 0;
    if (since < kFocusRefreshIntervalMs) return;
    // Stamped under the lock before anything is queued, so a second focus event arriving meanwhile
    // is turned away.
    index->lastFocusRefreshMs = now;
  }
  for (const std::string& path : paths) index::index_queue_send(*index, index::ScanProject{path, false});
}

// Until setup has set the shell app, both commands answer kShellNotReady.
void install_quit_commands() {
  install_command_body("quit_ready", quit_ready_command);
  install_command_body("quit_cancel", quit_cancel_command);
}

}  // namespace quelt_lib
