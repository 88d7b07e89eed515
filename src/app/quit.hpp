// The two-phase quit and the main-window events. A quit first asks the front end to save
// (`app-quitting` with a fresh attempt number); only its `quit_ready` for that number stops the
// deliveries, the terminals and the keep-awake child and ends the process. A watchdog ends it
// anyway when the front end stays silent, and a fallback thread when the exit itself stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "platform/main_window.hpp"

namespace quelt_lib {

namespace platform {
class App;
struct WindowEvent;
}
struct AppState;

inline constexpr const char* kQuitAttemptStale = "本次退出请求已失效。";
inline constexpr const char* kQuitNotifyFailed = "无法通知界面保存后退出：";

inline constexpr std::chrono::milliseconds kQuitWatchdogDelay{6000};
inline constexpr std::chrono::milliseconds kQuitExitDelay{2000};
inline constexpr std::chrono::milliseconds kDeliveryCheckInterval{100};
inline constexpr int kDeliveryChecks = 15;
inline constexpr uint64_t kFocusRefreshIntervalMs = 30000;

// Every check and change of these is made under `mu`, which is never held while emitting,
// starting a thread, sleeping, waiting or exiting.
struct QuitState {
  enum Phase : uint32_t { Idle = 0, AwaitingFrontEnd = 1, FrontEndReady = 2, Exiting = 3 };
  std::mutex mu;
  uint32_t phase = Idle;
  uint32_t attemptId = 0;  // keeps its last value when a quit is cancelled
  uint32_t counter = 0;    // the last number handed out; never handed out twice
};

// What the quit needs from outside the shell: threads, time, and the terminals. The defaults are
// the real ones; tests replace them so that no test waits for a timer.
struct QuitHooks {
  // Starts a detached thread running `body`.
  std::function<void(std::string name, std::function<void()> body)> start_thread;
  // The watchdog's and the exit thread's sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The pause between two looks at the running deliveries in quit_ready.
  std::function<void(std::chrono::milliseconds)> wait;
  // Takes every terminal session out of AppState and stops its process (terminals::stop_all_ptys).
  std::function<void(AppState&)> stop_all_ptys;
  // stop_awake_process.
  std::function<void()> stop_awake;
  // Ends the process: the event loop is asked to end with 0; when that cannot be asked, stdio is
  // flushed and the process ends at once.
  std::function<void(platform::App&)> exit_app;
  // The wall clock in Unix milliseconds, for the focus rule.
  std::function<uint64_t()> now_ms;
};

QuitHooks& quit_hooks();
QuitHooks default_quit_hooks();

// Starts a quit attempt in phase 0, repeats `app-quitting` in phase 1, ignores phases 2 and 3.
void request_quit(platform::App& app);

// The commands. Both fail with kQuitAttemptStale unless the phase is 1 with that number.
core::Status quit_ready(platform::App& app, uint32_t attemptId);
core::Status quit_cancel(platform::App& app, uint32_t attemptId);

// Thread bodies and the guarded exit, public for tests.
void quit_watchdog(platform::App& app, uint32_t attemptId);
void quit_exit_thread(platform::App& app, uint32_t attemptId);
void quit_app_sequence(platform::App& app, uint32_t attemptId);

// Beside the platform interface, for the modules below the roof that raise the window too.
using platform::show_main_window;

// The same rules for every window. A close request (the window layer always prevents the close
// itself) hides the window with closeToTray on and starts a quit with it off. Gaining focus
// queues an incremental scan of every registered project when indexing is on, at most once in
// 30 s.
void on_window_event(platform::App& app, const platform::WindowEvent& event);

// Installs the bodies of quit_ready and quit_cancel.
void install_quit_commands();

}  // namespace quelt_lib
