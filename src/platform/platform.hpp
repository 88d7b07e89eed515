// What the application needs of the desktop: the app handle with its windows and events, dialogs,
// notifications, the tray, the clipboard. The window layer implements these (linux/ in
// libquelt-shell.so, headless/ for tests), so no module ever includes a window toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::platform {

class App;

// ---- Dialogs ----------------------------------------------------------------------------------

struct FileFilter {
  std::string name;                     // "Markdown"
  std::vector<std::string> extensions;  // without the dot: {"md"}
};

struct PickOptions {
  std::string title;
  std::string start_folder;    // empty: the toolkit's choice
  std::string suggested_name;  // save dialogs only
  std::vector<FileFilter> filters;
};

struct MessageOptions {
  std::string title;
  std::string text;
  std::string confirm_label;
  std::string cancel_label;
};

// Each call blocks until the user answers; the dialog itself always runs on the UI thread, so a
// command task may call these. nullopt / false: cancelled, closed, or no event loop to show it.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> pick_folder(const PickOptions& options) = 0;
  virtual std::optional<std::string> pick_file(const PickOptions& options) = 0;
  virtual std::optional<std::string> pick_save_path(const PickOptions& options) = 0;
  // A message with two buttons; true only for the confirm button.
  virtual bool confirm(const MessageOptions& options) = 0;
};

// ---- Notifications ----------------------------------------------------------------------------

class Notifier {
 public:
  virtual ~Notifier() = default;
  // One plain desktop notification; callers ignore the outcome, tests look at it.
  virtual core::Status notify(std::string_view title, std::string_view body) = 0;
};

// ---- Clipboard --------------------------------------------------------------------------------

// 8-bit RGBA, row after row, no padding: pixels.size() == width * height * 4.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pixels;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // One attempt: the clipboard then holds exactly this plain text. Retries are the caller's.
  virtual core::Status write_text(std::string_view text) = 0;
  // The plain text on the clipboard; nullopt when it holds none. Fails when it cannot be read.
  virtual core::Result<std::optional<std::string>> read_text() = 0;
  // The image on the clipboard; nullopt when it holds none or it cannot be decoded. Fails only
  // when the clipboard itself cannot be opened.
  virtual core::Result<std::optional<RgbaImage>> read_image() = 0;
};

// ---- Tray -------------------------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// Handlers run on the UI thread. Where the tray offers no click on the icon (an indicator shows
// only its menu), on_icon is never called and the menu has to carry every action.
struct TrayDefinition {
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in menu order; enabled, no accelerator, no icon
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// ---- Preview window ---------------------------------------------------------------------------

// A second top-level window holding two web views side by side of our own choosing: one showing a
// page of the embedded front end, one an outside address. Sizes and positions are logical units
// unless they say pixels.

struct MonitorInfo {
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  double scale = 1.0;
};

struct InnerSize {
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  double scale = 1.0;
};

struct ViewPlacement {
  double x = 0, y = 0, width = 0, height = 0;
};

class ChildWebView {
 public:
  virtual ~ChildWebView() = default;
  // Hands the script to the view on the UI thread and returns at once; the page's result is not
  // waited for. Fails when the view is gone or no event loop runs.
  virtual core::Status evaluate(std::string script) = 0;
  virtual core::Status place(const ViewPlacement& at) = 0;
  // The scale factor of the window that holds the view; nullopt when it cannot be read.
  virtual std::optional<double> scale_factor() = 0;
  // An engine without a DevTools endpoint may take the picture of a part of the page itself:
  // `clip` in CSS pixels of the document, `scale` device pixels per CSS pixel; `done` gets the PNG
  // bytes or the failure, on any thread, exactly once.
  virtual bool offers_snapshot() { return false; }
  virtual void snapshot(const ViewPlacement& clip, double scale,
                        std::function<void(core::Result<std::string> png)> done) {
    (void)clip;
    (void)scale;
    done(core::fail("页面不支持截图"));
  }
};

struct ChildWebViewSpec {
  std::string label;     // the view's own label; a page of the front end calls as this label
  std::string app_page;  // a page of the embedded front end ("preview.html"), or
  std::string url;       // an outside address, loaded with no bridge and no events
  ViewPlacement at;
  // Main-frame navigations of the view, with the destination; the navigation is never held up.
  std::function<void(const std::string& url)> on_navigation;
  // Console texts of an outside page that begin with "__QUELT_", from an engine that hands them
  // over itself (one without a DevTools endpoint); called on the UI thread.
  std::function<void(const std::string& text)> on_console_text;
};

class PreviewWindow {
 public:
  virtual ~PreviewWindow() = default;
  virtual core::Status show() = 0;
  virtual core::Status hide() = 0;
  virtual core::Status unminimise() = 0;
  virtual core::Status focus() = 0;
  virtual core::Status destroy() = 0;
  virtual std::optional<InnerSize> inner_size() = 0;
  virtual core::Result<std::shared_ptr<ChildWebView>> add_child(ChildWebViewSpec spec) = 0;
  // Handlers run on the UI thread; a close request never closes the window by itself.
  virtual void on_resized(std::function<void(uint32_t pixel_width, uint32_t pixel_height)> handler) = 0;
  virtual void on_close_requested(std::function<void()> handler) = 0;
};

struct PreviewWindowSpec {
  std::string label;
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;
};

class PreviewWindows {
 public:
  virtual ~PreviewWindows() = default;
  // The primary monitor (else the first one); nullopt when there is none.
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual core::Status destroy_window(std::string_view label) = 0;
  // Built and shown, with no children yet.
  virtual core::Result<std::shared_ptr<PreviewWindow>> create_window(const PreviewWindowSpec& spec) = 0;
  // The outside pages of these windows answer the DevTools protocol on the remote-debugging port
  // chosen at start. Without it that port is anyone's, and nothing may attach to it.
  virtual bool offers_devtools() { return false; }
};

// ---- Windows and the app handle ---------------------------------------------------------------

struct WindowEvent {
  enum class Kind { CloseRequested, Focus };
  Kind kind = Kind::CloseRequested;
  std::string window_label;
  bool focused = false;  // Focus only: gained (true) or lost
};

// The handle that commands, threads and event handlers share. Every method may be called from any
// thread; window work is carried to the UI thread.
class App {
 public:
  virtual ~App() = default;

  // Sends a UI event to the pages of the application's windows; returns without waiting for
  // them. `json_payload` is one JSON document. Fails when there is no event loop to carry it.
  virtual core::Status emit(std::string_view event, std::string_view json_payload) = 0;

  // Window operations by label. has_window: a window with that label exists.
  virtual bool has_window(std::string_view label) = 0;
  virtual core::Status show_window(std::string_view label) = 0;
  virtual core::Status hide_window(std::string_view label) = 0;
  virtual core::Status unminimise_window(std::string_view label) = 0;
  virtual core::Status focus_window(std::string_view label) = 0;
  // False for a missing window and whenever the answer cannot be had.
  virtual bool is_window_focused(std::string_view label) = 0;

  // Asks the event loop to end; the loop's runner then returns `code`. False when no loop runs
  // that could take the request.
  virtual bool exit(int code) = 0;

  // Builds the tray icon and menu; the toolkit keeps them for the life of the process.
  virtual core::Status create_tray(TrayDefinition tray) = 0;

  virtual Dialogs& dialogs() = 0;
  virtual Notifier& notifier() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual PreviewWindows& preview_windows() = 0;
};

// What the window layer calls back into the application with. Close requests are always
// prevented by the window layer: on_window_event decides what a close means.
struct ShellHooks {
  // Once, on the UI thread, when the event loop starts and before the main window's page loads.
  // An error ends the run with that error.
  std::function<core::Status(App&)> setup;
  std::function<void(App&, const WindowEvent&)> on_window_event;
  // A later launch handed its arguments (program path first) and working folder to this one.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
};

}  // namespace quelt_lib::platform
