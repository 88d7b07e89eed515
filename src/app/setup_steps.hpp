// The setup hook: once per start, before any command is handled (the desktop lets the page's first
// `get_config` through first, see StagedSetup). It builds the tray, starts the background
// services, repairs what a previous process left half done, and opens a project named with
// `--open`. Its steps run in one fixed order, listed in setup.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "ipc/invoke.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib {

namespace platform {
class App;
struct TrayIconEvent;
}  // namespace platform

inline constexpr const char* kTrayTooltip = "QUELT";
inline constexpr const char* kTrayShowId = "show";
inline constexpr const char* kTrayShowText = "显示主窗口";
inline constexpr const char* kTrayQuitId = "quit";
inline constexpr const char* kTrayQuitText = "退出";

using ThreadStarter = std::function<core::Status(std::string name, std::function<void()> body)>;

ThreadStarter default_thread_starter();  // core::spawn_named_detached

// The starters of the network services; each handles its own failures.
struct NetworkStarters {
  std::function<void(platform::App&)> mobileGateway;
  std::function<void(platform::App&)> mobileRelay;
  std::function<void(platform::App&)> tunnelLink;
  std::function<void(platform::App&)> imagenHttp;  // the local image service
};
NetworkStarters default_network_starters();

struct SetupInput {
  uint16_t hookPort = 0;           // the setting as loaded at start, for the whole process
  std::vector<std::string> args;   // this launch's arguments, program path first
  // Starts a detached thread; tests record the bodies instead. A thread that cannot start ends
  // the start with its error.
  ThreadStarter startThread = default_thread_starter();
  NetworkStarters network = default_network_starters();
};

// What one step hands to a later one.
struct SetupContext {
  SetupInput input;
  std::vector<std::string> projectPaths;  // read by the code-index step, in `projects` order
  bool mergeAppSessions = false;          // read with them
};

struct SetupStep {
  const char* name;
  // Only the tray can fail the hook; every other step reports on standard error and goes on.
  std::function<core::Status(platform::App&, SetupContext&)> run;
};

// The steps of the hook, in the order they run.
const std::vector<SetupStep>& setup_steps();

// Runs the steps in order; the first error (the tray's) is returned, later steps do not run.
core::Status setup_app(platform::App& app, const SetupInput& input);

// The desktop's setup in two parts, so that the window and its first answer do not wait for the
// background services: the hook runs the steps up to the tray, and the rest run on the command
// thread right after the page's first `get_config` has been answered, before any other call is
// handled (or after kRestOfSetupDelay when no call comes). All of it runs in the hook, as
// setup_app, when the rest would change what get_config answers (an `--open` project, an image
// token to create, project clean-ups to retry).
class StagedSetup {
 public:
  static constexpr std::chrono::milliseconds kRestOfSetupDelay{3000};

  explicit StagedSetup(SetupInput input);
  // The setup hook.
  core::Status first_screen(platform::App& app);
  // The command dispatch in front of `dispatch`, as described above.
  std::function<bool(Invoke)> dispatch_through(std::function<bool(Invoke)> dispatch);
  // Runs the remaining steps once; a caller that comes while they run waits for them. A step's
  // error (a thread that cannot start) ends the application through `on_failure`.
  void rest();
  std::function<void(platform::App&, const std::string& error)> on_failure;

 private:
  SetupContext ctx_;
  platform::App* app_ = nullptr;
  bool deferred_ = false;
  std::atomic<bool> firstCallSeen_{false};
  std::once_flag restOnce_;
};

// Tray handlers: "show" brings the main window to the front, "quit" starts a quit, other ids are
// ignored; a released left click on the icon shows the main window, every other icon event is
// ignored.
void on_tray_menu(platform::App& app, const std::string& id);
void on_tray_icon(platform::App& app, const platform::TrayIconEvent& event);

}  // namespace quelt_lib
