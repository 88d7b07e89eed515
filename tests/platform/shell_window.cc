// Opens the real main window with the embedded page and checks the road through it: the page
// loads from quelt://, its get_config call reaches the dispatcher and is answered, and the
// `app-quitting` event it hears makes it call quit_ready with the same number. Exit status 0 when
// all of that happened. Run it under xvfb-run; --screenshot <png> keeps a picture of the window.
// --second-instance (under dbus-run-session, for the application's bus name): before the quit, a
// second launch of this program must hand its arguments and working folder to this one and end.
// --reload-keys: before the quit, F5 and Ctrl+R are pressed in the window and Reload is chosen
// in its context menu (xdotool); the page must not load again, which a second get_config shows.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_info.hpp"
#include "ipc/invoke.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"
#include "app/shell_loader.hpp"

namespace {

using namespace quelt_lib;
namespace json = core::json;

constexpr uint32_t kAttempt = 7;

constexpr const char* kHandoffFlag = "--handoff-child";
constexpr const char* kHandoffFolder = "/tmp";

std::atomic<platform::App*> g_app{nullptr};
std::atomic<bool> g_passed{false};
std::string g_screenshot;
std::string g_self;
bool g_second_instance = false;
bool g_reload_keys = false;
std::atomic<int> g_config_calls{0};

// GTK and WebKit write caches and data below HOME; none of that may reach the real user's files.
void use_private_home() {
  char pattern[] = "/tmp/quelt-shell-window-XXXXXX";
  const char* home = mkdtemp(pattern);
  if (home == nullptr) return;
  std::string base(home);
  for (const char* sub : {"/data", "/cache", "/config", "/runtime"}) {
    std::filesystem::create_directories(base + sub);
  }
  std::filesystem::permissions(base + "/runtime", std::filesystem::perms::owner_all);
  setenv("HOME", base.c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
}

void finish(bool passed, const std::string& why) {
  std::printf("%s: %s\n", passed ? "shell window ok" : "shell window FAILED", why.c_str());
  std::fflush(stdout);
  g_passed = passed;
  if (platform::App* app = g_app.load()) app->exit(passed ? 0 : 1);
}

// Clipboard and window operations from a thread that is not the UI thread, as commands use them.
std::string check_desktop_calls(platform::App& app) {
  const std::string text = "QUELT 剪贴板 \xE2\x9C\x93";
  if (core::Status put = app.clipboard().write_text(text); !put) return "clipboard: " + put.error();
  core::Result<std::optional<std::string>> back = app.clipboard().read_text();
  if (!back || *back != text) return "clipboard: the text did not come back";
  core::Result<std::optional<platform::RgbaImage>> image = app.clipboard().read_image();
  if (!image || image->has_value()) return "clipboard: text read as an image";
  if (!app.has_window("main") || app.has_window("preview")) return "windows: wrong labels";
  for (auto op : {&platform::App::hide_window, &platform::App::show_window,
                  &platform::App::unminimise_window, &platform::App::focus_window}) {
    if (core::Status done = (app.*op)("main"); !done) return "windows: " + done.error();
  }
  if (app.show_window("preview")) return "windows: a missing window was shown";
  return {};
}

std::atomic<bool> g_quit_answered{false};

void emit_quit_request() {
  if (platform::App* app = g_app.load()) {
    core::Status sent = app->emit("app-quitting", std::to_string(kAttempt));
    if (!sent) finish(false, "emit failed: " + sent.error());
  }
}

// An event sent in the first moments after the page's first call is sometimes not heard on this
// display server; the request is asked again every 3 s until the page answers it.
void send_quit_request() {
  emit_quit_request();
  (void)core::spawn_named_detached("quit-again", [] {
    for (int i = 0; i < 15 && !g_quit_answered.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (!g_quit_answered.load()) emit_quit_request();
    }
  });
}

// The second launch runs in another folder with an --open request; it must end by itself once
// it has handed both over.
void launch_second_instance() {
  (void)core::spawn_named_detached("second-launch", [] {
    core::ProcessSpec spec;
    spec.argv = {g_self, kHandoffFlag, "--open", kHandoffFolder};
    spec.cwd = "/";
    spec.timeout = std::chrono::seconds(30);
    core::Result<core::ProcessResult> ran = core::run_process(spec);
    if (!ran || !ran->status.success()) {
      finish(false, "second launch did not end cleanly: " +
                        (ran ? ran->status.to_string() : ran.error()));
    }
  });
}

void on_second_instance(platform::App&, const std::vector<std::string>& args,
                        const std::string& cwd) {
  std::string line;
  for (const std::string& a : args) line += " " + a;
  std::printf("second launch handed over:%s (in %s)\n", line.c_str(), cwd.c_str());
  std::fflush(stdout);
  bool expected = args.size() == 4 && args[1] == kHandoffFlag && args[2] == "--open" &&
                  args[3] == kHandoffFolder && cwd == "/";
  if (!expected) {
    finish(false, "the hand-off carried other arguments or another folder");
    return;
  }
  send_quit_request();
}

// xdotool commands run in the window, which they focus first: under Xvfb no window manager does.
core::Status in_window(const std::vector<std::string>& commands) {
  core::ProcessSpec spec;
  spec.argv = {"xdotool", "search", "--sync", "--name", app_info::kWindowTitle, "windowfocus", "--sync"};
  spec.argv.insert(spec.argv.end(), commands.begin(), commands.end());
  spec.timeout = std::chrono::seconds(30);
  core::Result<core::ProcessResult> ran = core::run_process(spec);
  if (!ran) return core::fail(ran.error());
  if (!ran->status.success()) return core::fail("xdotool: " + ran->status.to_string() + " " + ran->stderr_bytes);
  return {};
}

// The reload keys, then the context menu's last item (Reload, where the menu has one). A reload
// would call get_config again (dispatch fails the run then); two quiet seconds after, the page is
// taken to have stayed.
void press_reload_keys() {
  (void)core::spawn_named_detached("reload-keys", [] {
    std::vector<std::string> commands;
    for (const char* key : {"F5", "ctrl+r", "ctrl+shift+r", "ctrl+F5"}) {
      commands.insert(commands.end(), {"key", key, "sleep", "0.5"});
    }
    commands.insert(commands.end(), {"mousemove", "--window", "%1", "700", "500", "click", "3", "sleep",
                                     "1", "key", "Up", "sleep", "0.3", "key", "Return", "sleep", "0.3",
                                     "key", "Escape"});
    core::Status pressed = in_window(commands);
    if (!pressed) {
      finish(false, "could not press the keys: " + pressed.error());
      return;
    }
    std::printf("pressed F5, Ctrl+R, Ctrl+Shift+R, Ctrl+F5 and the context menu's last item\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (g_config_calls.load() == 1) send_quit_request();
  });
}

bool dispatch(Invoke invoke) {
  std::printf("page called %s\n", invoke.name.c_str());
  std::fflush(stdout);
  if (invoke.name == "quit_ready") {
    g_quit_answered = true;
    const auto* args = std::get_if<json::Value>(&invoke.args);
    const json::Value* attempt = args && args->is_object() ? args->find("attemptId") : nullptr;
    bool same = attempt != nullptr && attempt->is_integer() && !attempt->negative() &&
                attempt->uint_value() == kAttempt;
    invoke.resolve(InvokeAnswer{true, "null"});
    if (!g_screenshot.empty()) {
      // Only for the picture: give the page a moment to paint what it rendered.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      core::Status shot = platform::snapshot_window(app_info::kMainWindowLabel, g_screenshot);
      std::printf("screenshot %s: %s\n", g_screenshot.c_str(),
                  shot ? "written" : shot.error().c_str());
    }
    std::string road = g_second_instance ? "get_config answered, a second launch handed over, "
                       : g_reload_keys   ? "get_config answered once through the reload keys, "
                                         : "get_config answered, ";
    finish(same, same ? road + "app-quitting 7 came back as quit_ready 7"
                      : "quit_ready carried another attemptId");
    return true;
  }
  if (invoke.name == "get_config" && ++g_config_calls > 1) {
    finish(false, "the page loaded again");
    return dispatch_command(std::move(invoke));
  }
  if (invoke.name == "get_config") {
    // Through the real dispatcher: with no state registered it answers an error, which the page
    // has to show. Once answered, the quit request goes out.
    Resolver page = std::move(invoke.resolve);
    invoke.resolve = [page](InvokeAnswer answer) {
      std::printf("get_config answered %s: %s\n", answer.ok ? "ok" : "error",
                  answer.payload.c_str());
      std::fflush(stdout);
      page(std::move(answer));
      if (platform::App* app = g_app.load()) {
        std::string problem = check_desktop_calls(*app);
        if (!problem.empty()) {
          finish(false, problem);
          return;
        }
        std::printf("clipboard and window calls ok\n");
      }
      if (g_second_instance) {
        launch_second_instance();
      } else if (g_reload_keys) {
        press_reload_keys();
      } else {
        send_quit_request();
      }
    };
  }
  return dispatch_command(std::move(invoke));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  g_self = std::filesystem::absolute(argv[0]).string();
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kHandoffFlag) == 0) child = true;
    if (std::strcmp(argv[i], "--second-instance") == 0) g_second_instance = true;
    if (std::strcmp(argv[i], "--reload-keys") == 0) g_reload_keys = true;
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
      g_screenshot = std::filesystem::absolute(argv[++i]).string();
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    }
  }
  // The child keeps the first launch's environment: the bus and HOME decide what it finds.
  if (!child) use_private_home();

  platform::ShellOptions options;
  options.app_id = app_info::kAppId;
  options.window = {app_info::kMainWindowLabel, app_info::kWindowTitle, app_info::kWindowWidth,
                    app_info::kWindowHeight,    app_info::kWindowMinWidth,
                    app_info::kWindowMinHeight, "index.html"};
  options.args.assign(argv, argv + argc);
  options.dispatch = dispatch;
  options.hooks.setup = [](platform::App& app) -> core::Status {
    g_app = &app;
    platform::TrayDefinition tray;
    tray.tooltip = "QUELT";
    tray.items = {{"show", "显示主窗口"}, {"quit", "退出"}};
    tray.on_menu = [](platform::App& a, const std::string& id) {
      if (id == "quit") a.exit(0);
    };
    core::Status made = app.create_tray(std::move(tray));
    if (!made) std::printf("tray: %s\n", made.error().c_str());
    return {};
  };
  options.hooks.on_second_instance = on_second_instance;
  options.hooks.on_window_event = [](platform::App& app, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEvent::Kind::CloseRequested) app.exit(1);
  };

  if (child) {
    core::Result<int> handed = platform::run_shell(std::move(options));
    if (!handed) std::printf("second launch: %s\n", handed.error().c_str());
    // A launch that found the first one running returns at once, without any window or setup.
    return handed && *handed == 0 && !g_app.load() ? 0 : 1;
  }

  (void)core::spawn_named_detached("shell-window-timeout", [seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    finish(false, "no quit_ready within " + std::to_string(seconds) + " s");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(1);
  });

  core::Result<int> ran = platform::run_shell(std::move(options));
  if (!ran) {
    std::printf("shell window FAILED: %s\n", ran.error().c_str());
    return 1;
  }
  return g_passed ? 0 : 1;
}
