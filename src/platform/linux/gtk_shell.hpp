// Shared state of the GTK window layer inside libquelt-shell.so. GTK and WebKit are used from the
// UI thread only; the ABI operations carry work there with post_ui / call_on_ui.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell_abi.h"

namespace quelt_lib::platform::gtk_shell {

struct ShellState {
  const QueltShellHost* host = nullptr;
  std::string app_id;
  std::string window_label;
  std::string window_title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string start_path;
  std::string bridge_token;  // fresh per run, from the kernel's CSPRNG

  GtkApplication* application = nullptr;
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  // The app origin's context (the quelt:// scheme), shared by every page of the front end.
  WebKitWebContext* app_context = nullptr;

  // Windows holding child web views (the preview), by label. UI thread only.
  struct ChildView {
    WebKitWebView* view = nullptr;
    std::string window_label;
    bool app_page = false;  // a page of the front end with the bridge
  };
  struct ChildWindow {
    GtkWidget* window = nullptr;
    GtkWidget* layout = nullptr;
    int last_width = 0, last_height = 0;
  };
  std::map<std::string, ChildWindow> child_windows;
  std::map<std::string, ChildView> child_views;

  std::thread::id ui_thread;
  std::atomic<bool> loop_running{false};
  // UI thread only.
  bool setup_done = false;  // calls of the page wait in `held_calls` until then
  std::vector<std::function<void()>> held_calls;
  std::string setup_error;
  bool exit_requested = false;
  int exit_code = 0;
};

ShellState& shell();

// A copy of text as the ABI hands it out: malloc'd, freed by the host with free().
char* copy_text(const std::string& text);

bool on_ui_thread();

// Queues work on the UI thread without waiting. False when no loop runs to take it.
bool post_ui(std::function<void()> work);

// Runs work on the UI thread and waits for its result; at once when called there. nullopt when
// no loop runs (or the loop ended before the work ran). Work must own what it uses: it may run
// after a caller that gave up has returned.
template <class T>
std::optional<T> call_on_ui(std::function<T()> work) {
  if (!shell().loop_running.load()) return std::nullopt;
  if (on_ui_thread()) return work();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto waiter = std::make_shared<Waiter>();
  bool queued = post_ui([waiter, work = std::move(work)] {
    T value = work();
    {
      std::lock_guard lock(waiter->mu);
      waiter->value = std::move(value);
    }
    waiter->cv.notify_all();
  });
  if (!queued) return std::nullopt;
  std::unique_lock lock(waiter->mu);
  while (!waiter->value) {
    // Look again now and then: once the loop has ended the work will never run.
    if (!waiter->cv.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return waiter->value.has_value(); }) &&
        !shell().loop_running.load()) {
      return std::nullopt;
    }
  }
  return waiter->value;
}

// ---- web_view.cpp ----
// The main web view on the app origin, with the quelt:// scheme and the bridge, already loading
// its page: made before the application registers, so that the web process starts meanwhile.
void create_main_view();
// The main window around that view (made first when there is none yet).
void create_main_window();
// Drops a view that never got its window (a launch handed to the running instance, a failed
// setup); its web process ends.
void drop_main_view();
// The window with that label, or null. UI thread.
GtkWindow* find_window(const char* label);
// Hands one event to the listeners of every app-origin page. UI thread.
void deliver_event(const std::string& name, const std::string& payload);
// A web view on the app origin's context with the bridge: calls of its page carry `label` as
// their window label. Floating, as a new widget is.
WebKitWebView* new_bridged_view(const std::string& label);
// Settles one call of the page with the settlement's bytes. UI thread; consumes the call.
void settle_call(QueltShellCall* call, GBytes* text);

// ---- preview_window.cpp ----
int primary_monitor(uint32_t* pixel_width, uint32_t* pixel_height, double* scale);
int create_child_window(const char* label, const char* title, double width, double height,
                        double min_width, double min_height, char** error);
int destroy_window(const char* label);
int add_child(const char* window_label, const char* child_label, const char* app_page,
              const char* url, double x, double y, double width, double height, char** error);
int place_child(const char* child_label, double x, double y, double width, double height);
int evaluate(const char* child_label, const char* script, size_t script_len);
int post_window_op(const char* label, int op);
int inner_size(const char* window_label, uint32_t* pixel_width, uint32_t* pixel_height,
               double* scale);
int child_scale(const char* child_label, double* scale);
int snapshot_child(const char* child_label, double x, double y, double width, double height, double scale,
                   void (*done)(void* ctx, const unsigned char* png, size_t png_len, const char* error), void* ctx);
// Does a window request on the UI thread: QUELT_SHELL_OK or _NO_WINDOW.
int window_request(GtkWindow* window, int op);
// Ends every child window and its web processes, at the loop's end.
void destroy_child_windows();

// ---- desktop_services.cpp ----
int create_tray(const char* tooltip, const char* const* ids, const char* const* texts, size_t count,
                char** error);
int notify(const char* title, const char* body, char** error);
int pick(int kind, const char* title, const char* start_folder, const char* suggested_name,
         const char* const* filter_names, const char* const* filter_patterns, size_t filter_count,
         char** path);
int confirm(const char* title, const char* text, const char* confirm_label,
            const char* cancel_label);
int clipboard_write_text(const char* text, size_t len, char** error);
int clipboard_read_text(char** text, size_t* len, char** error);
int clipboard_read_image(unsigned char** rgba, uint32_t* width, uint32_t* height, char** error);
int snapshot(const char* label, const char* png_path, char** error);

// The page half of the bridge (bridge.js), generated at build time.
extern const char kBridgeScript[];
inline constexpr const char* kBridgeTokenPlaceholder = "__QUELT_BRIDGE_TOKEN__";

}  // namespace quelt_lib::platform::gtk_shell
