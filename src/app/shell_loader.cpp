#include "app/shell_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/embedded_ui.hpp"
#include "ipc/ipc_host.hpp"
#include "platform/shell_abi.h"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "relay/app_library.hpp"

namespace quelt_lib::platform {

namespace {

constexpr const char* kNoLoop = "事件循环未运行";

// Takes ownership of a malloc'd text from the library.
std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

core::Status status_of(int rc, std::string_view label) {
  switch (rc) {
    case QUELT_SHELL_OK:
      return {};
    case QUELT_SHELL_NO_WINDOW:
      return core::fail("窗口不存在: " + std::string(label));
    case QUELT_SHELL_NO_LOOP:
      return core::fail(kNoLoop);
    default:
      return core::fail("窗口操作失败");
  }
}

class ShellApp;

class ShellDialogs : public Dialogs {
 public:
  explicit ShellDialogs(const QueltShellOps* ops) : ops_(ops) {}

  std::optional<std::string> pick_folder(const PickOptions& o) override {
    return pick(QUELT_PICK_FOLDER, o);
  }
  std::optional<std::string> pick_file(const PickOptions& o) override {
    return pick(QUELT_PICK_FILE, o);
  }
  std::optional<std::string> pick_save_path(const PickOptions& o) override {
    return pick(QUELT_PICK_SAVE, o);
  }
  bool confirm(const MessageOptions& o) override {
    return ops_->confirm(o.title.c_str(), o.text.c_str(), o.confirm_label.c_str(),
                         o.cancel_label.c_str()) == 1;
  }

 private:
  std::optional<std::string> pick(int kind, const PickOptions& o) {
    std::vector<std::string> patterns;
    std::vector<const char*> names, pattern_ptrs;
    for (const FileFilter& f : o.filters) {
      std::string joined;
      for (const std::string& ext : f.extensions) {
        if (!joined.empty()) joined += ';';
        joined += ext;
      }
      patterns.push_back(std::move(joined));
    }
    for (size_t i = 0; i < o.filters.size(); ++i) {
      names.push_back(o.filters[i].name.c_str());
      pattern_ptrs.push_back(patterns[i].c_str());
    }
    char* path = nullptr;
    int rc = ops_->pick(kind, o.title.c_str(), o.start_folder.c_str(), o.suggested_name.c_str(),
                        names.data(), pattern_ptrs.data(), names.size(), &path);
    std::string chosen = take_text(path);
    if (rc != QUELT_SHELL_OK) return std::nullopt;
    return chosen;
  }

  const QueltShellOps* ops_;
};

class ShellNotifier : public Notifier {
 public:
  explicit ShellNotifier(const QueltShellOps* ops) : ops_(ops) {}
  core::Status notify(std::string_view title, std::string_view body) override {
    char* error = nullptr;
    int rc = ops_->notify(std::string(title).c_str(), std::string(body).c_str(), &error);
    std::string text = take_text(error);
    if (rc == QUELT_SHELL_OK) return {};
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : text);
  }

 private:
  const QueltShellOps* ops_;
};

class ShellClipboard : public Clipboard {
 public:
  explicit ShellClipboard(const QueltShellOps* ops) : ops_(ops) {}

  core::Status write_text(std::string_view text) override {
    char* error = nullptr;
    int rc = ops_->clipboard_write_text(text.data(), text.size(), &error);
    std::string message = take_text(error);
    if (rc == QUELT_SHELL_OK) return {};
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }

  core::Result<std::optional<std::string>> read_text() override {
    char* text = nullptr;
    size_t len = 0;
    char* error = nullptr;
    int rc = ops_->clipboard_read_text(&text, &len, &error);
    std::string message = take_text(error);
    std::string value;
    if (text != nullptr) {
      value.assign(text, len);
      std::free(text);
    }
    if (rc == QUELT_SHELL_OK) return std::optional<std::string>(std::move(value));
    if (rc == QUELT_SHELL_NONE) return std::optional<std::string>();
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }

  core::Result<std::optional<RgbaImage>> read_image() override {
    unsigned char* rgba = nullptr;
    uint32_t width = 0, height = 0;
    char* error = nullptr;
    int rc = ops_->clipboard_read_image(&rgba, &width, &height, &error);
    std::string message = take_text(error);
    std::optional<RgbaImage> image;
    if (rc == QUELT_SHELL_OK && rgba != nullptr) {
      image = RgbaImage{width, height,
                        std::string(reinterpret_cast<char*>(rgba),
                                    static_cast<size_t>(width) * height * 4)};
    }
    std::free(rgba);
    if (rc == QUELT_SHELL_OK || rc == QUELT_SHELL_NONE) return image;
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }

 private:
  const QueltShellOps* ops_;
};

// The preview window across the boundary. Its handlers stay on this side, found by label when
// the library reports a navigation, a resize or a close.
class ShellPreviewWindows : public PreviewWindows {
 public:
  explicit ShellPreviewWindows(const QueltShellOps* ops) : ops_(ops) {}

  std::optional<MonitorInfo> primary_monitor() override {
    MonitorInfo info;
    if (ops_->primary_monitor(&info.pixel_width, &info.pixel_height, &info.scale) != QUELT_SHELL_OK) {
      return std::nullopt;
    }
    return info;
  }
  bool has_window(std::string_view label) override { return ops_->has_window(std::string(label).c_str()) == 1; }
  core::Status destroy_window(std::string_view label) override {
    forget_window(std::string(label));
    return status_of(ops_->destroy_window(std::string(label).c_str()), label);
  }
  core::Result<std::shared_ptr<PreviewWindow>> create_window(const PreviewWindowSpec& spec) override;

  // From the library's callbacks, on the UI thread.
  void navigation(const std::string& child, const std::string& url) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      if (auto it = navigations_.find(child); it != navigations_.end()) handler = it->second;
    }
    if (handler) handler(url);
  }
  void console(const std::string& child, const std::string& text) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mu_);
      if (auto it = consoles_.find(child); it != consoles_.end()) handler = it->second;
    }
    if (handler) handler(text);
  }
  void resized(const std::string& window, uint32_t w, uint32_t h) {
    std::function<void(uint32_t, uint32_t)> handler;
    {
      std::lock_guard lock(mu_);
      if (auto it = resizes_.find(window); it != resizes_.end()) handler = it->second;
    }
    if (handler) handler(w, h);
  }
  // False when the window is not one of ours.
  bool close_requested(const std::string& window) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      auto it = closes_.find(window);
      if (it == closes_.end()) return false;
      handler = it->second;
    }
    if (handler) handler();
    return true;
  }

  void set_navigation(const std::string& child, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    navigations_[child] = std::move(handler);
  }
  void set_resize(const std::string& window, std::function<void(uint32_t, uint32_t)> handler) {
    std::lock_guard lock(mu_);
    resizes_[window] = std::move(handler);
  }
  void set_close(const std::string& window, std::function<void()> handler) {
    std::lock_guard lock(mu_);
    closes_[window] = std::move(handler);
  }
  void forget_window(const std::string& window) {
    std::lock_guard lock(mu_);
    resizes_.erase(window);
    closes_.erase(window);
    for (const std::string& child : children_[window]) {
      navigations_.erase(child);
      consoles_.erase(child);
    }
    children_.erase(window);
  }
  void set_console(const std::string& child, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    consoles_[child] = std::move(handler);
  }
  void add_child_label(const std::string& window, const std::string& child) {
    std::lock_guard lock(mu_);
    children_[window].push_back(child);
  }

 private:
  const QueltShellOps* ops_;
  std::mutex mu_;
  std::map<std::string, std::function<void(const std::string&)>> navigations_;
  std::map<std::string, std::function<void(const std::string&)>> consoles_;
  std::map<std::string, std::function<void(uint32_t, uint32_t)>> resizes_;
  std::map<std::string, std::function<void()>> closes_;
  std::map<std::string, std::vector<std::string>> children_;
};

using SnapshotDone = std::function<void(core::Result<std::string>)>;

void on_snapshot_done(void* ctx, const unsigned char* png, size_t png_len, const char* error) {
  std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(ctx));
  if (error != nullptr) return (*done)(core::fail(error));
  (*done)(std::string(reinterpret_cast<const char*>(png), png_len));
}

class ShellChildView : public ChildWebView {
 public:
  ShellChildView(const QueltShellOps* ops, std::string label, bool outside)
      : ops_(ops), label_(std::move(label)), outside_(outside) {}
  // An outside page: the engine's own picture stands in for a DevTools screenshot.
  bool offers_snapshot() override { return outside_; }
  void snapshot(const ViewPlacement& clip, double scale, SnapshotDone done) override {
    auto* pending = new SnapshotDone(std::move(done));
    int rc = ops_->snapshot_child(label_.c_str(), clip.x, clip.y, clip.width, clip.height, scale, on_snapshot_done,
                                  pending);
    if (rc != QUELT_SHELL_OK) {
      std::unique_ptr<SnapshotDone> owned(pending);
      (*owned)(core::fail(kNoLoop));
    }
  }
  core::Status evaluate(std::string script) override {
    return status_of(ops_->evaluate(label_.c_str(), script.data(), script.size()), label_);
  }
  core::Status place(const ViewPlacement& at) override {
    return status_of(ops_->place_child(label_.c_str(), at.x, at.y, at.width, at.height), label_);
  }
  std::optional<double> scale_factor() override {
    double scale = 1.0;
    if (ops_->child_scale(label_.c_str(), &scale) != QUELT_SHELL_OK) return std::nullopt;
    return scale;
  }

 private:
  const QueltShellOps* ops_;
  std::string label_;
  bool outside_;
};

class ShellPreviewWindow : public PreviewWindow {
 public:
  ShellPreviewWindow(const QueltShellOps* ops, ShellPreviewWindows& windows, std::string label)
      : ops_(ops), windows_(windows), label_(std::move(label)) {}
  // Queued, never waited for: the preview's record is held while these go out.
  core::Status show() override { return op(QUELT_WINDOW_SHOW); }
  core::Status hide() override { return op(QUELT_WINDOW_HIDE); }
  core::Status unminimise() override { return op(QUELT_WINDOW_UNMINIMISE); }
  core::Status focus() override { return op(QUELT_WINDOW_FOCUS); }
  core::Status destroy() override { return windows_.destroy_window(label_); }
  std::optional<InnerSize> inner_size() override {
    InnerSize size;
    if (ops_->inner_size(label_.c_str(), &size.pixel_width, &size.pixel_height, &size.scale) != QUELT_SHELL_OK) {
      return std::nullopt;
    }
    return size;
  }
  core::Result<std::shared_ptr<ChildWebView>> add_child(ChildWebViewSpec spec) override {
    // Installed first: the first navigation may come before the call returns.
    windows_.add_child_label(label_, spec.label);
    if (spec.on_navigation) windows_.set_navigation(spec.label, std::move(spec.on_navigation));
    if (spec.on_console_text) windows_.set_console(spec.label, std::move(spec.on_console_text));
    char* error = nullptr;
    int rc = ops_->add_child(label_.c_str(), spec.label.c_str(), spec.app_page.c_str(), spec.url.c_str(), spec.at.x,
                             spec.at.y, spec.at.width, spec.at.height, &error);
    std::string message = take_text(error);
    if (rc != QUELT_SHELL_OK) return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
    return std::shared_ptr<ChildWebView>(std::make_shared<ShellChildView>(ops_, spec.label, spec.app_page.empty()));
  }
  void on_resized(std::function<void(uint32_t, uint32_t)> handler) override {
    windows_.set_resize(label_, std::move(handler));
  }
  void on_close_requested(std::function<void()> handler) override { windows_.set_close(label_, std::move(handler)); }

 private:
  core::Status op(int which) { return status_of(ops_->post_window_op(label_.c_str(), which), label_); }

  const QueltShellOps* ops_;
  ShellPreviewWindows& windows_;
  std::string label_;
};

core::Result<std::shared_ptr<PreviewWindow>> ShellPreviewWindows::create_window(const PreviewWindowSpec& spec) {
  forget_window(spec.label);
  // Closes are ours from the start, never the main window's quit.
  set_close(spec.label, {});
  char* error = nullptr;
  int rc = ops_->create_window(spec.label.c_str(), spec.title.c_str(), spec.width, spec.height, spec.min_width,
                               spec.min_height, &error);
  std::string message = take_text(error);
  if (rc != QUELT_SHELL_OK) {
    forget_window(spec.label);
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }
  return std::shared_ptr<PreviewWindow>(std::make_shared<ShellPreviewWindow>(ops_, *this, spec.label));
}

class ShellApp : public App {
 public:
  explicit ShellApp(const QueltShellOps* ops)
      : ops_(ops), dialogs_(ops), notifier_(ops), clipboard_(ops), preview_(ops) {}

  core::Status emit(std::string_view event, std::string_view json_payload) override {
    int rc = ops_->emit(std::string(event).c_str(), json_payload.data(), json_payload.size());
    return rc == QUELT_SHELL_OK ? core::Status() : core::fail(kNoLoop);
  }
  bool has_window(std::string_view label) override {
    return ops_->has_window(std::string(label).c_str()) == 1;
  }
  core::Status show_window(std::string_view label) override {
    return window_op(label, QUELT_WINDOW_SHOW);
  }
  core::Status hide_window(std::string_view label) override {
    return window_op(label, QUELT_WINDOW_HIDE);
  }
  core::Status unminimise_window(std::string_view label) override {
    return window_op(label, QUELT_WINDOW_UNMINIMISE);
  }
  core::Status focus_window(std::string_view label) override {
    return window_op(label, QUELT_WINDOW_FOCUS);
  }
  bool is_window_focused(std::string_view label) override {
    return ops_->window_focused(std::string(label).c_str()) == 1;
  }
  bool exit(int code) override { return ops_->exit_loop(code) == QUELT_SHELL_OK; }

  core::Status create_tray(TrayDefinition tray) override {
    std::vector<const char*> ids, texts;
    for (const TrayMenuItem& item : tray.items) {
      ids.push_back(item.id.c_str());
      texts.push_back(item.text.c_str());
    }
    {
      std::lock_guard lock(tray_mu_);
      tray_ = tray;
    }
    char* error = nullptr;
    int rc = ops_->create_tray(tray.tooltip.c_str(), ids.data(), texts.data(), ids.size(), &error);
    std::string message = take_text(error);
    if (rc == QUELT_SHELL_OK) return {};
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }

  void tray_menu(const std::string& id) {
    std::function<void(App&, const std::string&)> handler;
    {
      std::lock_guard lock(tray_mu_);
      if (tray_) handler = tray_->on_menu;
    }
    if (handler) handler(*this, id);
  }

  Dialogs& dialogs() override { return dialogs_; }
  Notifier& notifier() override { return notifier_; }
  Clipboard& clipboard() override { return clipboard_; }
  PreviewWindows& preview_windows() override { return preview_; }
  ShellPreviewWindows& shell_preview() { return preview_; }

 private:
  core::Status window_op(std::string_view label, int op) {
    return status_of(ops_->window_op(std::string(label).c_str(), op), label);
  }

  const QueltShellOps* ops_;
  ShellDialogs dialogs_;
  ShellNotifier notifier_;
  ShellClipboard clipboard_;
  ShellPreviewWindows preview_;
  std::mutex tray_mu_;
  std::optional<TrayDefinition> tray_;
};

// Lives until the process ends: threads that the hooks start keep the App& after the loop ends.
struct Host {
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
  host->commands->submit(
      PageCall{window_label, name, std::string(args, args_len), args_are_bytes != 0},
      [ops, call](std::string settlement) {
        ops->answer(call, settlement.data(), settlement.size());
      });
}

char* on_setup(void* ctx) {
  auto* host = static_cast<Host*>(ctx);
  if (!host->hooks.setup) return nullptr;
  try {
    core::Status status = host->hooks.setup(host->app);
    return status ? nullptr : copy_text(status.error());
  } catch (const std::exception& e) {
    return copy_text(e.what());
  }
}

void on_window_event(void* ctx, const char* label, int kind, int focused) {
  auto* host = static_cast<Host*>(ctx);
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
    const char* why = dlerror();
    return core::fail("无法加载窗口组件 " + path.string() + ": " + (why ? why : ""));
  }
  auto entry = reinterpret_cast<QueltShellEntry>(dlsym(library, QUELT_SHELL_ENTRY_SYMBOL));
  const QueltShellOps* ops = entry ? entry() : nullptr;
  if (ops == nullptr) return core::fail("窗口组件无入口: " + path.string());
  if (ops->abi_version != QUELT_SHELL_ABI_VERSION) {
    return core::fail("窗口组件版本不符: " + path.string() + " (" +
                      std::to_string(ops->abi_version) + ", 应为 " +
                      std::to_string(QUELT_SHELL_ABI_VERSION) + ")");
  }

  Host* host = nullptr;
  {
    std::lock_guard lock(g_running_mu);
    if (g_running != nullptr) return core::fail("窗口组件已在运行");
    host = new Host(ops, std::move(options.hooks));
    g_running = host;
    g_kept = host;
  }
  Dispatch dispatch = options.dispatch ? std::move(options.dispatch) : Dispatch(dispatch_command);
  host->commands = std::make_unique<CommandThread>(std::move(dispatch), &host->app.dialogs());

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
  if (code < 0) return core::fail(message);
  return code;
}

core::Status snapshot_window(const std::string& label, const std::filesystem::path& png) {
  const QueltShellOps* ops = nullptr;
  {
    std::lock_guard lock(g_running_mu);
    if (g_running != nullptr) ops = g_running->ops;
  }
  if (ops == nullptr) return core::fail(kNoLoop);
  char* error = nullptr;
  int rc = ops->snapshot(label.c_str(), png.c_str(), &error);
  std::string message = take_text(error);
  if (rc == QUELT_SHELL_FAILED) return core::fail(message);
  return status_of(rc, label);
}

}  // namespace quelt_lib::platform
