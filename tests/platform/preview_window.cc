// Opens the real preview window beside the main one and checks its road: the primary monitor is
// read, the window is made with its two views, the toolbar page loads from quelt:// and calls as
// "preview-bar", hears `preview-ui-refresh` and calls again; the outside page gets a script
// handed to it, has no bridge, and its navigation is reported (a frame's is not); a resize is reported in pixels; a
// close request comes to the window's own handler and closes nothing. Run it under xvfb-run.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_info.hpp"
#include "app/shell_loader.hpp"
#include "core/thread.hpp"
#include "ipc/invoke.hpp"
#include "core/json.hpp"
#include "preview/picks.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace {

using namespace quelt_lib;
namespace fs = std::filesystem;

std::atomic<platform::App*> g_app{nullptr};
std::atomic<bool> g_passed{false};
std::atomic<bool> g_started{false};
std::atomic<int> g_bar_calls{0};
std::atomic<bool> g_resized{false};
std::mutex g_mu;
std::string g_navigated;  // the last navigation the page reported
std::shared_ptr<platform::ChildWebView> g_page;
fs::path g_folder;

std::atomic<bool> g_finished{false};

// The first outcome stands.
void finish(bool passed, const std::string& why) {
  if (g_finished.exchange(true)) return;
  std::printf("%s: %s\n", passed ? "preview window ok" : "preview window FAILED", why.c_str());
  std::fflush(stdout);
  g_passed = passed;
  if (platform::App* app = g_app.load()) app->exit(passed ? 0 : 1);
}

template <class Probe>
bool wait_for(Probe probe, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::atomic<bool> g_closed{false};

// A close request as the window manager's close button makes it, through the toolkit the shell
// library already loaded: the window gets its delete event on the UI thread.
bool request_close(const char* title) {
  void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
  void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (gtk == nullptr || glib == nullptr) return false;
  using Idle = unsigned (*)(int (*)(void*), void*);
  auto idle_add = reinterpret_cast<Idle>(dlsym(glib, "g_idle_add"));
  if (idle_add == nullptr) return false;
  static void* gtk_handle = gtk;
  static const char* wanted = title;
  idle_add(
      [](void*) -> int {
        using List = void* (*)();
        using Title = const char* (*)(void*);
        using Close = void (*)(void*);
        auto list = reinterpret_cast<List>(dlsym(gtk_handle, "gtk_window_list_toplevels"));
        auto title_of = reinterpret_cast<Title>(dlsym(gtk_handle, "gtk_window_get_title"));
        auto close = reinterpret_cast<Close>(dlsym(gtk_handle, "gtk_window_close"));
        struct Node {
          void* data;
          Node* next;
        };
        for (auto* n = static_cast<Node*>(list()); n != nullptr; n = n->next) {
          const char* t = title_of(n->data);
          if (t != nullptr && std::string(t) == wanted) close(n->data);
        }
        return 0;
      },
      nullptr);
  return true;
}

std::vector<std::string> g_console;  // the page's picker texts, as the view handed them over

std::vector<std::string> console_texts() {
  std::lock_guard lock(g_mu);
  return g_console;
}

std::string navigated() {
  std::lock_guard lock(g_mu);
  return g_navigated;
}

std::string file_url(const fs::path& path) { return "file://" + path.string(); }

// From a command thread, as preview_open runs.
void drive(platform::App& app) {
  platform::PreviewWindows& windows = app.preview_windows();
  std::optional<platform::MonitorInfo> monitor = windows.primary_monitor();
  if (!monitor || monitor->pixel_width != 1600 || monitor->pixel_height != 1000 || monitor->scale != 1.0) {
    return finish(false, "the monitor is not Xvfb's 1600x1000 screen");
  }
  if (windows.has_window("preview")) return finish(false, "a preview window before any was made");
  auto window = windows.create_window({"preview", "页面预览 - QUELT", 900, 600, 720, 480});
  if (!window) return finish(false, "create: " + window.error());
  std::shared_ptr<platform::PreviewWindow> win = *window;
  if (!windows.has_window("preview")) return finish(false, "the made window is not found by its label");
  win->on_resized([](uint32_t w, uint32_t h) {
    std::printf("resized to %ux%u pixels\n", w, h);
    if (w > 0 && h > 0) g_resized = true;
  });

  platform::ChildWebViewSpec bar;
  bar.label = "preview-bar";
  bar.app_page = "preview.html";
  bar.at = {0, 0, 900, 46};
  auto barView = win->add_child(std::move(bar));
  if (!barView) return finish(false, "bar: " + barView.error());

  platform::ChildWebViewSpec page;
  page.label = "preview-page";
  page.url = file_url(g_folder / "first.html");
  page.at = {0, 46, 900, 554};
  page.on_console_text = [](const std::string& text) {
    std::lock_guard lock(g_mu);
    g_console.push_back(text);
  };
  page.on_navigation = [](const std::string& url) {
    std::printf("page navigates to %s\n", url.c_str());
    std::fflush(stdout);
    std::lock_guard lock(g_mu);
    g_navigated = url;
  };
  auto pageView = win->add_child(std::move(page));
  if (!pageView) return finish(false, "page: " + pageView.error());
  g_page = *pageView;

  if (!wait_for([] { return navigated().ends_with("first.html"); })) return finish(false, "no first navigation");
  // The address comes as the load starts; scripts wait for the page itself.
  if (!wait_for([] { return console_texts() == std::vector<std::string>{"__QUELT_FIRST__"}; })) {
    return finish(false, "the first page never ran its script");
  }
  {
    std::lock_guard lock(g_mu);
    g_console.clear();
  }
  if (!wait_for([] { return g_bar_calls.load() >= 1; })) return finish(false, "the toolbar never called");
  // The refresh reaches the toolbar, which reads the state again.
  if (!wait_for([&] {
        (void)app.emit("preview-ui-refresh", "null");
        return g_bar_calls.load() >= 2;
      }, 10)) {
    return finish(false, "the toolbar did not hear preview-ui-refresh");
  }
  // The outside page has no bridge; it says so by where it goes.
  const std::string second = file_url(g_folder / "second.html");
  core::Status handed = (*pageView)->evaluate("location.assign('" + second + "#' + (window.__QUELT_IPC__ || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelt) ? 'bridge' : 'none'))");
  if (!handed) return finish(false, "evaluate: " + handed.error());
  if (!wait_for([&] { return navigated().starts_with(second); })) return finish(false, "the script was not run");
  if (navigated() != second + "#none") return finish(false, "the outside page has a bridge: " + navigated());

  // Without a DevTools endpoint the view hands over the picker's console texts, and only those,
  // and takes the picture of a part of the page itself.
  (void)(*pageView)->evaluate("console.log('hello'); console.log(7); console.log('__QUELT_PICK_ON__', 1)");
  if (!wait_for([] { return !console_texts().empty(); })) return finish(false, "no console text handed over");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (console_texts() != std::vector<std::string>{"__QUELT_PICK_ON__"}) return finish(false, "other console texts came");
  if ((*barView)->offers_snapshot() || !(*pageView)->offers_snapshot()) return finish(false, "the wrong view takes pictures");

  // A frame's loads are not the page's: its address stays the page's own.
  const std::string framed = file_url(g_folder / "framed.html");
  if (core::Status s = (*pageView)->evaluate("location.assign('" + framed + "')"); !s) return finish(false, s.error());
  if (!wait_for([&] { return navigated() == framed; })) return finish(false, "no navigation to the framed page");
  if (!wait_for([] { return console_texts().size() >= 2; })) return finish(false, "the frame never loaded");
  if (console_texts().back() != "__QUELT_FRAMED__") return finish(false, "another console text: " + console_texts().back());
  if (navigated() != framed) return finish(false, "a frame's load replaced the address: " + navigated());
  {
    UiCapture ui;
    preview::PreviewState state;
    state.shared->value.pageWebview = *pageView;
    state.shared->value.target = preview::PreviewTarget{"tab-x", "agy", "/p"};
    auto pick = preview::parse_picked_element(
        R"({"id":"gtk-1","url":"u","selector":"p","tag":"p","text":"second","html":"<p>","styles":"","rect":[0,0,40,20],"dpr":2})");
    preview::capture_picked_element(state, *pick);
    std::lock_guard lock(ui.mu);
    if (ui.events.size() != 1) return finish(false, "no design-picked");
    auto payload = core::json::parse(ui.events[0].substr(std::string("design-picked ").size()));
    const std::string* path = payload ? core::json::string_member(*payload, "screenshotPath") : nullptr;
    if (path == nullptr || path->empty()) return finish(false, "no screenshot through the stand-in: " + ui.events[0]);
    std::ifstream in(*path, std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), {});
    // 40 x 20 CSS pixels at a ratio of 2: an 80 x 40 image (width and height in the IHDR chunk).
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png[19] != 80 || png[23] != 40) {
      return finish(false, "the screenshot is no 80x40 PNG");
    }
  }

  std::optional<platform::InnerSize> inner = win->inner_size();
  if (!inner || inner->pixel_width == 0) return finish(false, "no inner size");
  std::optional<double> scale = (*pageView)->scale_factor();
  if (!scale || *scale != 1.0) return finish(false, "no scale");
  (void)(*barView)->place({0, 0, 700, 46});
  (void)(*pageView)->place({0, 46, 700, 400});
  if (!wait_for([] { return g_resized.load(); })) return finish(false, "no resize reported");

  // A close request comes to the window's own handler; the main window's would quit.
  win->on_close_requested([] { g_closed = true; });
  if (!request_close("页面预览 - QUELT")) return finish(false, "the toolkit is not loaded");
  if (!wait_for([] { return g_closed.load(); })) return finish(false, "the close request never came");
  if (!windows.has_window("preview")) return finish(false, "a close request closed the window");
  for (const auto op : {&platform::PreviewWindow::hide, &platform::PreviewWindow::show,
                        &platform::PreviewWindow::unminimise, &platform::PreviewWindow::focus}) {
    if (core::Status done = ((*win).*op)(); !done) return finish(false, "window request: " + done.error());
  }
  if (core::Status gone = win->destroy(); !gone) return finish(false, "destroy: " + gone.error());
  if (windows.has_window("preview")) return finish(false, "the window outlived its destruction");
  finish(true, std::string("made, both views loaded, the toolbar called and heard its refresh, the page ran a script ") +
                   "with no bridge and navigated, handed over the picker's console texts and a screenshot, resize and close " +
                   "request reported");
}

bool dispatch(Invoke invoke) {
  std::printf("%s called %s\n", invoke.window_label.c_str(), invoke.name.c_str());
  std::fflush(stdout);
  if (invoke.window_label == "preview-bar") {
    if (invoke.name == "preview_get_state") ++g_bar_calls;
    invoke.resolve(InvokeAnswer{true, R"({"open":true,"url":"","pickerOn":false,"target":null,"cdpOk":false})"});
    return true;
  }
  if (invoke.window_label != "main") return finish(false, "a call from " + invoke.window_label), true;
  if (invoke.name == "get_config" && !g_started.exchange(true)) {
    (void)core::spawn_named_detached("preview-drive", [] {
      if (platform::App* app = g_app.load()) drive(*app);
    });
  }
  invoke.resolve(InvokeAnswer{false, "no backend here"});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK and WebKit write caches and data below HOME; none of that may reach the real user's files.
  quelt_test::TempHome home;
  g_folder = home.root() / "site";
  fs::create_directories(g_folder);
  std::ofstream(g_folder / "first.html")
      << "<!doctype html><title>first</title><p>first</p><script>console.log('__QUELT_FIRST__')</script>";
  std::ofstream(g_folder / "second.html") << "<!doctype html><title>second</title><p>second</p>";
  std::ofstream(g_folder / "inner.html") << "<!doctype html><title>inner</title><p>inner</p>";
  // The load event waits for the frame; the frame then goes on to a page of its own.
  std::ofstream(g_folder / "framed.html")
      << "<!doctype html><title>framed</title><iframe src='inner.html'></iframe><script>"
         "addEventListener('load',function(){var f=document.querySelector('iframe');"
         "f.onload=function(){console.log('__QUELT_FRAMED__')};f.src='second.html#inner';});"
         "</script>";

  platform::ShellOptions options;
  options.app_id = std::string(app_info::kAppId) + ".PreviewTest";
  options.window = {app_info::kMainWindowLabel, app_info::kWindowTitle, app_info::kWindowWidth,
                    app_info::kWindowHeight,    app_info::kWindowMinWidth, app_info::kWindowMinHeight, "index.html"};
  options.args.assign(argv, argv + argc);
  options.dispatch = dispatch;
  options.hooks.setup = [](platform::App& app) -> core::Status {
    g_app = &app;
    return {};
  };
  options.hooks.on_window_event = [](platform::App&, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEvent::Kind::CloseRequested) {
      finish(false, "a close of " + event.window_label + " reached the main window's handler");
    }
  };
  (void)core::spawn_named_detached("preview-window-timeout", [] {
    std::this_thread::sleep_for(std::chrono::seconds(90));
    finish(false, "not done within 90 s");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(1);
  });
  core::Result<int> ran = platform::run_shell(std::move(options));
  if (!ran) {
    std::printf("preview window FAILED: %s\n", ran.error().c_str());
    return 1;
  }
  return g_passed ? 0 : 1;
}
