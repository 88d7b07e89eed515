/*
 * Carries calls on the platform interfaces through a table of C functions and turns the integer
 * codes and malloc'd texts that come back into Status, Result and optional values. Strings go out
 * as borrowed pointers that live until the call returns. For preview windows, ShellPreviewWindows
 * keeps handlers in maps keyed by window or child label, under one mutex: creating a window or
 * child fills them, library events look them up, and forget_window clears them for one window.
 * ShellApp holds one adapter of each kind and guards the tray's menu handler with a mutex of its
 * own.
 */
#include "app/shell_adapters.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quelt_lib::platform::shell_abi {

// Copies the text and frees the original. Null gives an empty string, so callers can pass an out
// pointer that the library never set.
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

// ---- Dialogs, notifications, clipboard ---------------------------------------------------------

std::optional<std::string> ShellDialogs::pick_folder(const PickOptions& o) { return pick(QUELT_PICK_FOLDER, o); }
std::optional<std::string> ShellDialogs::pick_file(const PickOptions& o) { return pick(QUELT_PICK_FILE, o); }
std::optional<std::string> ShellDialogs::pick_save_path(const PickOptions& o) { return pick(QUELT_PICK_SAVE, o); }

bool ShellDialogs::confirm(const MessageOptions& o) {
  return ops_->confirm(o.title.c_str(), o.text.c_str(), o.confirm_label.c_str(), o.cancel_label.c_str()) == 1;
}

// Shared by the three pickers, which differ in kind alone. Every code but OK gives nullopt, so the
// caller cannot tell one such outcome from another.
std::optional<std::string> ShellDialogs::pick(int kind, const PickOptions& o) {
  std::vector<std::string> patterns;
  std::vector<const char*> names, pattern_ptrs;
  for (const FileFilter& f : o.filters) {
    // Joins one filter's extensions with semicolons: png and jpg become "png;jpg", and a filter
    // without extensions gives an empty pattern.
    std::string joined;
    for (const std::string& ext : f.extensions) {
      if (!joined.empty()) joined += ';';
      joined += ext;
    }
    patterns.push_back(std::move(joined));
  }
  // Pointers are taken in a second pass, once patterns has stopped growing. A push_back may move
  // the strings, and a short string can hold its characters inside itself, so a pointer taken
  // earlier could dangle.
  for (size_t i = 0; i < o.filters.size(); ++i) {
    names.push_back(o.filters[i].name.c_str());
    pattern_ptrs.push_back(patterns[i].c_str());
  }
  char* path = nullptr;
  int rc = ops_->pick(kind, o.title.c_str(), o.start_folder.c_str(), o.suggested_name.c_str(), names.data(),
                      pattern_ptrs.data(), names.size(), &path);
  // Taken before the code is checked, so that a path that comes with a failure is freed too.
  std::string chosen = take_text(path);
  if (rc != QUELT_SHELL_OK) return std::nullopt;
  return chosen;
}

core::Status ShellNotifier::notify(std::string_view title, std::string_view body) {
  char* error = nullptr;
  int rc = ops_->notify(std::string(title).c_str(), std::string(body).c_str(), &error);
  std::string text = take_text(error);
  if (rc == QUELT_SHELL_OK) return {};
  return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : text);
}

core::Status ShellClipboard::write_text(std::string_view text) {
  char* error = nullptr;
  int rc = ops_->clipboard_write_text(text.data(), text.size(), &error);
  std::string message = take_text(error);
  if (rc == QUELT_SHELL_OK) return {};
  return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
}

// Three outcomes: the text, an empty optional for QUELT_SHELL_NONE, or an error. Callers must test
// both the Result and the optional inside it.
core::Result<std::optional<std::string>> ShellClipboard::read_text() {
  char* text = nullptr;
  size_t len = 0;
  char* error = nullptr;
  int rc = ops_->clipboard_read_text(&text, &len, &error);
  std::string message = take_text(error);
  std::string value;
  // Copied by length, because take_text would stop at the first NUL. The buffer is freed whatever
  // the code says.
  if (text != nullptr) {
    value.assign(text, len);
    std::free(text);
  }
  if (rc == QUELT_SHELL_OK) return std::optional<std::string>(std::move(value));
  if (rc == QUELT_SHELL_NONE) return std::optional<std::string>();
  return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
}

core::Result<std::optional<RgbaImage>> ShellClipboard::read_image() {
  unsigned char* rgba = nullptr;
  uint32_t width = 0, height = 0;
  char* error = nullptr;
  int rc = ops_->clipboard_read_image(&rgba, &width, &height, &error);
  std::string message = take_text(error);
  std::optional<RgbaImage> image;
  if (rc == QUELT_SHELL_OK && rgba != nullptr) {
    // Four bytes a pixel with no row padding, so a 2 by 3 image is 24 bytes. Widening width first
    // makes the product a size_t; in 32 bits, 40000 x 40000 x 4 would wrap.
    image = RgbaImage{width, height,
                      std::string(reinterpret_cast<char*>(rgba), static_cast<size_t>(width) * height * 4)};
  }
  std::free(rgba);
  if (rc == QUELT_SHELL_OK || rc == QUELT_SHELL_NONE) return image;
  return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
}

// ---- Preview windows ---------------------------------------------------------------------------

namespace {

using SnapshotDone = std::function<void(core::Result<std::string>)>;

// Takes back the heap-held callback that snapshot passed as ctx, so it may run at most once for a
// request. The unique_ptr frees it on both paths.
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
    // The callback moves to the heap because the answer may come after this call has returned.
    // With an OK code it belongs to on_snapshot_done.
    auto* pending = new SnapshotDone(std::move(done));
    int rc = ops_->snapshot_child(label_.c_str(), clip.x, clip.y, clip.width, clip.height, scale, on_snapshot_done,
                                  pending);
    // After a refusal the callback is told and freed here. This relies on the library not calling
    // on_snapshot_done as well, which would delete it twice.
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

// A handle made of a label and a reference to the registry, which must outlive it. Handlers live
// in the registry, so dropping this object neither removes them nor closes the window.
class ShellPreviewWindow : public PreviewWindow {
 public:
  ShellPreviewWindow(const QueltShellOps* ops, ShellPreviewWindows& windows, std::string label)
      : ops_(ops), windows_(windows), label_(std::move(label)) {}
  // Queued, never waited for: the preview's record is held while these go out.
  core::Status show() override { return op(QUELT_WINDOW_SHOW); }
  core::Status hide() override { return op(QUELT_WINDOW_HIDE); }
  core::Status unminimise() override { return op(QUELT_WINDOW_UNMINIMISE); }
  core::Status focus() override { return op(QUELT_WINDOW_FOCUS); }
  // Goes through the registry instead of straight to ops_, so that the handlers of the window and
  // its children are dropped too.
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
    // An empty app_page marks an outside page, which is what makes the view offer snapshots.
    return std::shared_ptr<ChildWebView>(std::make_shared<ShellChildView>(ops_, spec.label, spec.app_page.empty()));
  }
  void on_resized(std::function<void(uint32_t, uint32_t)> handler) override {
    windows_.set_resize(label_, std::move(handler));
  }
  void on_close_requested(std::function<void()> handler) override { windows_.set_close(label_, std::move(handler)); }

 private:
  // Uses post_window_op, where ShellApp goes through window_op, so OK does not say that the window
  // has changed yet.
  core::Status op(int which) { return status_of(ops_->post_window_op(label_.c_str(), which), label_); }

  const QueltShellOps* ops_;
  ShellPreviewWindows& windows_;
  std::string label_;
};

}  // namespace

std::optional<MonitorInfo> ShellPreviewWindows::primary_monitor() {
  MonitorInfo info;
  if (ops_->primary_monitor(&info.pixel_width, &info.pixel_height, &info.scale) != QUELT_SHELL_OK) {
    return std::nullopt;
  }
  return info;
}

bool ShellPreviewWindows::has_window(std::string_view label) {
  return ops_->has_window(std::string(label).c_str()) == 1;
}

// Handlers go first, so an event that arrives during the teardown finds none. They are gone even
// when the library reports that there is no such window.
core::Status ShellPreviewWindows::destroy_window(std::string_view label) {
  forget_window(std::string(label));
  return status_of(ops_->destroy_window(std::string(label).c_str()), label);
}

core::Result<std::shared_ptr<PreviewWindow>> ShellPreviewWindows::create_window(const PreviewWindowSpec& spec) {
  // Clears what an earlier window with this label left, so its handlers cannot answer for the new
  // one.
  forget_window(spec.label);
  // Closes are ours from the start, never the main window's quit.
  set_close(spec.label, {});
  char* error = nullptr;
  int rc = ops_->create_window(spec.label.c_str(), spec.title.c_str(), spec.width, spec.height, spec.min_width,
                               spec.min_height, &error);
  std::string message = take_text(error);
  // Takes the close entry out again; otherwise close_requested would go on claiming a label that
  // has no window.
  if (rc != QUELT_SHELL_OK) {
    forget_window(spec.label);
    return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
  }
  return std::shared_ptr<PreviewWindow>(std::make_shared<ShellPreviewWindow>(ops_, *this, spec.label));
}

// Copies the handler under the lock and calls it after the release. A handler may itself reach
// set_navigation or destroy_window, which lock mu_ again, and std::mutex is not recursive. In
// return, a handler copied just before forget_window can still run after it. The other event
// methods below follow the same pattern.
void ShellPreviewWindows::navigation(const std::string& child, const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = navigations_.find(child); it != navigations_.end()) handler = it->second;
  }
  if (handler) handler(url);
}

void ShellPreviewWindows::console(const std::string& child, const std::string& text) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = consoles_.find(child); it != consoles_.end()) handler = it->second;
  }
  if (handler) handler(text);
}

void ShellPreviewWindows::resized(const std::string& window, uint32_t w, uint32_t h) {
  std::function<void(uint32_t, uint32_t)> handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = resizes_.find(window); it != resizes_.end()) handler = it->second;
  }
  if (handler) handler(w, h);
}

// An entry with an empty handler still counts as ours: the request is claimed with true and
// nothing runs. A label without an entry gives false.
bool ShellPreviewWindows::close_requested(const std::string& window) {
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

void ShellPreviewWindows::set_navigation(const std::string& child, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  navigations_[child] = std::move(handler);
}

void ShellPreviewWindows::set_resize(const std::string& window, std::function<void(uint32_t, uint32_t)> handler) {
  std::lock_guard lock(mu_);
  resizes_[window] = std::move(handler);
}

void ShellPreviewWindows::set_close(const std::string& window, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  closes_[window] = std::move(handler);
}

// Navigation and console handlers are keyed by child label, so the window's list of children is
// needed to find them and is erased last. For an unknown window, children_[window] adds an empty
// list that the last erase removes again.
void ShellPreviewWindows::forget_window(const std::string& window) {
  std::lock_guard lock(mu_);
  resizes_.erase(window);
  closes_.erase(window);
  for (const std::string& child : children_[window]) {
    navigations_.erase(child);
    consoles_.erase(child);
  }
  children_.erase(window);
}

void ShellPreviewWindows::set_console(const std::string& child, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  consoles_[child] = std::move(handler);
}

// Without this entry forget_window could not find the child's handlers. A label listed twice does
// no harm, as the second erase finds nothing.
void ShellPreviewWindows::add_child_label(const std::string& window, const std::string& child) {
  std::lock_guard lock(mu_);
  children_[window].push_back(child);
}

// ---- The application's window ------------------------------------------------------------------

core::Status ShellApp::emit(std::string_view event, std::string_view json_payload) {
  // The payload crosses with its length, while the event name is copied to get a closing NUL.
  // Every failure code is reported as a stopped loop.
  int rc = ops_->emit(std::string(event).c_str(), json_payload.data(), json_payload.size());
  return rc == QUELT_SHELL_OK ? core::Status() : core::fail(kNoLoop);
}

bool ShellApp::has_window(std::string_view label) { return ops_->has_window(std::string(label).c_str()) == 1; }
core::Status ShellApp::show_window(std::string_view label) { return window_op(label, QUELT_WINDOW_SHOW); }
core::Status ShellApp::hide_window(std::string_view label) { return window_op(label, QUELT_WINDOW_HIDE); }
core::Status ShellApp::unminimise_window(std::string_view label) { return window_op(label, QUELT_WINDOW_UNMINIMISE); }
core::Status ShellApp::focus_window(std::string_view label) { return window_op(label, QUELT_WINDOW_FOCUS); }

bool ShellApp::is_window_focused(std::string_view label) {
  return ops_->window_focused(std::string(label).c_str()) == 1;
}

bool ShellApp::exit(int code) { return ops_->exit_loop(code) == QUELT_SHELL_OK; }

core::Status ShellApp::create_tray(TrayDefinition tray) {
  std::vector<const char*> ids, texts;
  // The pointers refer to the parameter, not to the copy in tray_, so a later change of tray_
  // cannot invalidate them during the call.
  for (const TrayMenuItem& item : tray.items) {
    ids.push_back(item.id.c_str());
    texts.push_back(item.text.c_str());
  }
  {
    // Stored before the library builds the icon, so that the first click already finds its
    // handler. The lock ends before the call, since tray_menu takes the same mutex.
    std::lock_guard lock(tray_mu_);
    tray_ = tray;
  }
  char* error = nullptr;
  int rc = ops_->create_tray(tray.tooltip.c_str(), ids.data(), texts.data(), ids.size(), &error);
  std::string message = take_text(error);
  if (rc == QUELT_SHELL_OK) return {};
  return core::fail(rc == QUELT_SHELL_NO_LOOP ? kNoLoop : message);
}

// Runs a copy of the handler outside the lock, so that it may call create_tray. A click is ignored
// when no tray is stored or its handler is empty.
void ShellApp::tray_menu(const std::string& id) {
  std::function<void(App&, const std::string&)> handler;
  {
    std::lock_guard lock(tray_mu_);
    if (tray_) handler = tray_->on_menu;
  }
  if (handler) handler(*this, id);
}

core::Status ShellApp::window_op(std::string_view label, int op) {
  return status_of(ops_->window_op(std::string(label).c_str(), op), label);
}

}  // namespace quelt_lib::platform::shell_abi
