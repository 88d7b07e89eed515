/*
 * Loads the window library, checks its C table and runs its event loop to the end. run_shell makes
 * one Host and passes it as ctx beside a set of C callbacks; each callback casts ctx back and
 * hands the event to the hooks, the asset table, the command thread or the ShellApp. A page call
 * is queued by on_invoke, and its settlement returns through ops->answer. g_running, guarded by
 * g_running_mu, allows one run at a time and lets snapshot_window find the table.
 */
#include "app/shell_loader.hpp"

#include <dlfcn.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/shell_adapters.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "ipc/ipc_host.hpp"
#include "platform/embedded_ui.hpp"
#include "platform/shell_abi.h"
#include "relay/app_library.hpp"

namespace quelt_lib::platform {

namespace {

using shell_abi::copy_text;
using shell_abi::kNoLoop;
using shell_abi::ShellApp;
using shell_abi::status_of;
using shell_abi::take_text;

// Lives until the process ends: threads that the hooks start keep the App& after the loop ends.
struct Host {
  // Leaves commands null; run_shell must fill it before the loop starts, as on_invoke uses it
  // without a check.
  Host(const QueltShellOps* ops, ShellHooks hooks_in)
      : ops(ops), app(ops), hooks(std::move(hooks_in)), assets(embedded_ui_files()) {}
  const QueltShellOps* ops;
  ShellApp app;
  ShellHooks hooks;
  AssetTable assets;
  std::unique_ptr<CommandThread> commands;
};

std::mutex g_running_mu;
Host* g_running = nullptr;  // while run_shell runs
Host* g_kept = nullptr;     // from then on, for the threads still holding its App

void on_invoke(void* ctx, QueltShellCall* call, const char* window_label, const char* name,
               const char* args, size_t args_len, int args_are_bytes) {
  auto* host = static_cast<Host*>(ctx);
  const QueltShellOps* ops = host->ops;
  // The arguments are copied by length, as they may be raw bytes and the queued call can outlive
  // this function. The lambda holds call until there is a settlement to answer it with.
  host->commands->submit(
      PageCall{window_label, name, std::string(args, args_len), args_are_bytes != 0},
      [ops, call](std::string settlement) {
        ops->answer(call, settlement.data(), settlement.size());
      });
}

// Null means success, also when there is no hook. A failure goes back as a malloc'd text for the
// library to free.
char* on_setup(void* ctx) {
  auto* host = static_cast<Host*>(ctx);
  if (!host->hooks.setup) return nullptr;
  // An exception must not unwind into the library's C frames, so its text is returned like any
  // other error.
  try {
    core::Status status = host->hooks.setup(host->app);
    return status ? nullptr : copy_text(status.error());
  } catch (const std::exception& e) {
    return copy_text(e.what());
  }
}

void on_window_event(void* ctx, const char* label, int kind, int focused) {
  auto* host = static_cast<Host*>(ctx);
  // Preview windows are asked first: a close they claim ends here and does not reach the
  // application's hook.
  if (kind == QUELT_WINDOW_EVENT_CLOSE_REQUESTED && host->app.shell_preview().close_requested(label)) return;
  if (!host->hooks.on_window_event) return;
  WindowEvent event;
  event.kind = kind == QUELT_WINDOW_EVENT_FOCUS ? WindowEvent::Kind::Focus
                                                : WindowEvent::Kind::CloseRequested;
  event.window_label = label;
  event.focused = focused != 0;
  host->hooks.on_window_event(host->app, event);
}

void on_second_instance(void* ctx, const char* const* argv, size_t argc, const char* cwd) {
  auto* host = static_cast<Host*>(ctx);
  if (!host->hooks.on_second_instance) return;
  std::vector<std::string> args(argv, argv + argc);
  host->hooks.on_second_instance(host->app, args, cwd == nullptr ? "" : cwd);
}

int on_asset(void* ctx, const char* uri_path, const unsigned char** data, size_t* size,
             const char** mime) {
  auto* host = static_cast<Host*>(ctx);
  // A lookup error and a missing file both answer 0, but the error is logged with its path. The
  // out parameters are written just before the 1.
  core::Result<std::optional<Asset>> found = host->assets.find(uri_path);
  if (!found) {
    core::log_line("%s: %s", found.error().c_str(), uri_path);
    return 0;
  }
  if (!*found) return 0;
  const Asset& asset = **found;
  *data = reinterpret_cast<const unsigned char*>(asset.bytes.data());
  *size = asset.bytes.size();
  // The MIME texts are string literals of the table, so they end with a NUL.
  *mime = asset.mime.data();
  return 1;
}

void on_tray_menu(void* ctx, const char* item_id) {
  static_cast<Host*>(ctx)->app.tray_menu(item_id);
}

// A null url becomes an empty string, because building a std::string from null is undefined.
void on_navigation(void* ctx, const char* child_label, const char* url) {
  static_cast<Host*>(ctx)->app.shell_preview().navigation(child_label, url == nullptr ? "" : url);
}

void on_console_text(void* ctx, const char* child_label, const char* text) {
  static_cast<Host*>(ctx)->app.shell_preview().console(child_label, text == nullptr ? "" : text);
}

void on_resized(void* ctx, const char* window_label, uint32_t pixel_width, uint32_t pixel_height) {
  static_cast<Host*>(ctx)->app.shell_preview().resized(window_label, pixel_width, pixel_height);
}

}  // namespace

// The preload and run_shell both ask here, so they open the same file and the later dlopen can
// find it already loaded.
std::filesystem::path shell_library_path() {
  return relay::library_path(kShellPathVariable, kShellLibraryName);
}

void preload_shell_library() {
  // The library stays loaded either way; a failure shows again, with its reason, in run_shell.
  (void)core::spawn_named_detached("quelt-shell-load", [path = shell_library_path()] {
    (void)dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  });
}

core::Result<int> run_shell(ShellOptions options) {
  std::filesystem::path path = shell_library_path();
  // Never closed: GTK cannot be unloaded from a running process.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Read at once, because a later dl call may replace the message. It can be null, hence the
    // fallback below.
    const char* why = dlerror();
    return core::fail("无法加载窗口组件 " + path.string() + ": " + (why ? why : ""));
  }
  auto entry = reinterpret_cast<QueltShellEntry>(dlsym(library, QUELT_SHELL_ENTRY_SYMBOL));
  const QueltShellOps* ops = entry ? entry() : nullptr;
  if (ops == nullptr) return core::fail("窗口组件无入口: " + path.string());
  // Checked before any function of the table is called, as another version may lay the table out
  // differently.
  if (ops->abi_version != QUELT_SHELL_ABI_VERSION) {
    return core::fail("窗口组件版本不符: " + path.string() + " (" +
                      std::to_string(ops->abi_version) + ", 应为 " +
                      std::to_string(QUELT_SHELL_ABI_VERSION) + ")");
  }

  Host* host = nullptr;
  {
    // Test and set share one lock, so of two concurrent calls one gets the error and makes no
    // Host.
    std::lock_guard lock(g_running_mu);
    if (g_running != nullptr) return core::fail("窗口组件已在运行");
    host = new Host(ops, std::move(options.hooks));
    g_running = host;
    g_kept = host;
  }
  Dispatch dispatch = options.dispatch ? std::move(options.dispatch) : Dispatch(dispatch_command);
  // Keeps a pointer to the dialogs inside host->app, which stays valid because the Host is never
  // deleted.
  host->commands = std::make_unique<CommandThread>(std::move(dispatch), &host->app.dialogs());

  // argv and config hold pointers into options, which lives until this function returns and so
  // outlasts the loop.
  std::vector<const char*> argv;
  for (const std::string& arg : options.args) argv.push_back(arg.c_str());
  QueltShellConfig config{};
  config.app_id = options.app_id.c_str();
  config.window_label = options.window.label.c_str();
  config.window_title = options.window.title.c_str();
  config.width = options.window.width;
  config.height = options.window.height;
  config.min_width = options.window.min_width;
  config.min_height = options.window.min_height;
  config.start_path = options.window.start_page.c_str();
  config.argv = argv.data();
  config.argc = argv.size();

  QueltShellHost callbacks{};
  callbacks.ctx = host;
  callbacks.invoke = on_invoke;
  callbacks.setup = on_setup;
  callbacks.window_event = on_window_event;
  callbacks.second_instance = on_second_instance;
  callbacks.asset = on_asset;
  callbacks.tray_menu = on_tray_menu;
  callbacks.navigation = on_navigation;
  callbacks.resized = on_resized;
  callbacks.console_text = on_console_text;

  char* error = nullptr;
  int code = ops->run(&config, &callbacks, &error);
  std::string message = take_text(error);
  // Calls still queued are settled into a loop that no longer runs; the library drops them.
  host->commands.reset();
  {
    std::lock_guard lock(g_running_mu);
    g_running = nullptr;
  }
  // A negative code is a failure explained by message; zero and above is returned as the loop's
  // exit code.
  if (code < 0) return core::fail(message);
  return code;
}

core::Status snapshot_window(const std::string& label, const std::filesystem::path& png) {
  const QueltShellOps* ops = nullptr;
  {
    // The table pointer is copied under the lock and used after it. It stays valid even if
    // run_shell ends meanwhile, since the library is never closed.
    std::lock_guard lock(g_running_mu);
    if (g_running != nullptr) ops = g_running->ops;
  }
  if (ops == nullptr) return core::fail(kNoLoop);
  char* error = nullptr;
  int rc = ops->snapshot(label.c_str(), png.c_str(), &error);
  std::string message = take_text(error);
  // QUELT_SHELL_FAILED brings its own text; the other codes, OK included, go through status_of.
  if (rc == QUELT_SHELL_FAILED) return core::fail(message);
  return status_of(rc, label);
}

}  // namespace quelt_lib::platform
