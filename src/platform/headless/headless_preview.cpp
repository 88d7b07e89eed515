/*
 * Imitates preview windows and their child web views without a display. HeadlessPreviewWindows,
 * the window handles and the child handles all point to one Shared block, whose mutex guards the
 * request log, the window and child maps and the scripted answers. Handles carry just a label and
 * look their entry up on use, so they can outlive the window they stand for. The application's
 * requests are logged as text before errors are decided, while the fire_ methods play the toolkit
 * and run the stored handlers outside the lock.
 */
#include "platform/headless/headless_preview.hpp"

#include <charconv>
#include <utility>

namespace quelt_lib::platform::headless {

namespace {

// Writes up to 10 significant digits without trailing zeros and independent of the locale, so log
// lines compare as plain text: 1280.0 gives "1280", 1.5 gives "1.5".
std::string number(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 10);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

// Position then size, for example "0,40 1280x800"; tests that compare request lines depend on this
// format.
std::string placement(const ViewPlacement& at) {
  return number(at.x) + "," + number(at.y) + " " + number(at.width) + "x" + number(at.height);
}

}  // namespace

// State owned jointly by the test-side object and the handles through shared_ptr, so a handle kept
// too long still has a valid mutex to lock.
struct HeadlessPreviewWindows::Shared {
  struct Window {
    bool alive = true;
    bool visible = true;
    std::function<void(uint32_t, uint32_t)> resized;
    std::function<void()> close;
  };
  struct Child {
    // Label of the owning window; FakeWindow::destroy uses it to find the children to drop.
    std::string window;
    std::function<void(const std::string&)> navigation;
    std::vector<std::string> scripts;
    std::function<void(const std::string&)> console;
  };

  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::map<std::string, Window, std::less<>> windows;
  std::map<std::string, Child, std::less<>> children;
  std::optional<MonitorInfo> monitor = MonitorInfo{2560, 1440, 2.0};
  std::optional<InnerSize> inner = InnerSize{1280, 840, 1.0};
  std::optional<double> scale = 1.0;
  std::optional<std::string> createError;
  // Keyed by child label, so one view can be made to fail while its siblings are created normally.
  std::map<std::string, std::string, std::less<>> childErrors;
  std::optional<std::string> evaluateError;
  bool offersDevtools = false;
  // Three states: nullopt means snapshots are not offered, an error means they are offered but
  // fail, and a value is the result handed to the callback.
  std::optional<core::Result<std::string>> snapshot;

  // Logs, checks that the window exists, and applies visible only when change is true. Focus and
  // unminimise pass false for change, so their visible argument has no effect.
  core::Status window_request(const std::string& verb, const std::string& label, bool visible, bool change) {
    std::lock_guard lock(mu);
    requests.push_back(verb + " " + label);
    auto it = windows.find(label);
    if (it == windows.end() || !it->second.alive) return core::fail("窗口不存在: " + label);
    if (change) it->second.visible = visible;
    return {};
  }
};

namespace {

class FakeChild : public ChildWebView {
 public:
  FakeChild(std::shared_ptr<HeadlessPreviewWindows::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  // The request is logged whatever happens, but the script joins the child's list only on success.
  // A scripted error wins over the check for a missing child.
  core::Status evaluate(std::string script) override {
    std::lock_guard lock(shared_->mu);
    shared_->requests.push_back("eval " + label_ + " " + script);
    if (shared_->evaluateError) return core::fail(*shared_->evaluateError);
    auto it = shared_->children.find(label_);
    if (it == shared_->children.end()) return core::fail("网页视图不存在: " + label_);
    it->second.scripts.push_back(std::move(script));
    return {};
  }
  // Only logs the placement; nothing is stored, and the child's entry is not looked up.
  core::Status place(const ViewPlacement& at) override {
    std::lock_guard lock(shared_->mu);
    shared_->requests.push_back("place " + label_ + " " + placement(at));
    return {};
  }
  std::optional<double> scale_factor() override {
    std::lock_guard lock(shared_->mu);
    return shared_->scale;
  }
  bool offers_snapshot() override {
    std::lock_guard lock(shared_->mu);
    return shared_->snapshot.has_value();
  }
  // Calls done exactly once, before returning. The scripted result is copied, not moved, so it
  // serves later snapshots too.
  void snapshot(const ViewPlacement& clip, double scale, std::function<void(core::Result<std::string>)> done) override {
    // Stays the answer when no snapshot has been scripted.
    core::Result<std::string> png = core::fail("页面不支持截图");
    {
      std::lock_guard lock(shared_->mu);
      shared_->requests.push_back("snapshot " + label_ + " " + placement(clip) + " @" + number(scale));
      if (shared_->snapshot) png = *shared_->snapshot;
    }
    // Runs after the lock is released, so the callback may call back into the child or window.
    done(std::move(png));
  }

 private:
  std::shared_ptr<HeadlessPreviewWindows::Shared> shared_;
  std::string label_;
};

class FakeWindow : public PreviewWindow {
 public:
  FakeWindow(std::shared_ptr<HeadlessPreviewWindows::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  core::Status show() override { return shared_->window_request("show", label_, true, true); }
  core::Status hide() override { return shared_->window_request("hide", label_, false, true); }
  core::Status unminimise() override { return shared_->window_request("unminimise", label_, true, false); }
  core::Status focus() override { return shared_->window_request("focus", label_, true, false); }
  // Removes the window with its children. The handle itself stays usable: a second destroy is
  // logged again and fails because the label is gone.
  core::Status destroy() override {
    std::lock_guard lock(shared_->mu);
    shared_->requests.push_back("destroy " + label_);
    auto it = shared_->windows.find(label_);
    if (it == shared_->windows.end()) return core::fail("窗口不存在: " + label_);
    shared_->windows.erase(it);
    std::erase_if(shared_->children, [&](const auto& child) { return child.second.window == label_; });
    return {};
  }
  std::optional<InnerSize> inner_size() override {
    std::lock_guard lock(shared_->mu);
    return shared_->inner;
  }
  core::Result<std::shared_ptr<ChildWebView>> add_child(ChildWebViewSpec spec) override {
    std::lock_guard lock(shared_->mu);
    // An app page takes precedence over the URL and is marked in the log: "preview.html" becomes
    // "app:preview.html".
    const std::string content = spec.app_page.empty() ? spec.url : "app:" + spec.app_page;
    shared_->requests.push_back("child " + spec.label + " " + content + " " + placement(spec.at));
    // Checked before the child is stored, so a scripted failure is logged but leaves no entry
    // behind.
    if (auto failing = shared_->childErrors.find(spec.label); failing != shared_->childErrors.end()) {
      return core::fail(failing->second);
    }
    // Positional initialisation: the values follow the field order of Child, so reordering its
    // fields means changing this line. A child with the same label is replaced, and its list of
    // scripts starts empty.
    shared_->children[spec.label] = {label_, std::move(spec.on_navigation), {}, std::move(spec.on_console_text)};
    return std::shared_ptr<ChildWebView>(std::make_shared<FakeChild>(shared_, spec.label));
  }
  // Holds one handler per window; a later call replaces the earlier one, and a call after the
  // window is gone is ignored.
  void on_resized(std::function<void(uint32_t, uint32_t)> handler) override {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->windows.find(label_); it != shared_->windows.end()) it->second.resized = std::move(handler);
  }
  void on_close_requested(std::function<void()> handler) override {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->windows.find(label_); it != shared_->windows.end()) it->second.close = std::move(handler);
  }

 private:
  std::shared_ptr<HeadlessPreviewWindows::Shared> shared_;
  std::string label_;
};

}  // namespace

HeadlessPreviewWindows::HeadlessPreviewWindows() : shared_(std::make_shared<Shared>()) {}

// Handlers may capture handles that own Shared, a cycle that would keep it alive for good, so the
// maps are emptied here. Swapping into locals declared outside the block destroys the handlers
// after the lock is released; a captured object whose destructor calls in would otherwise
// deadlock.
HeadlessPreviewWindows::~HeadlessPreviewWindows() {
  std::map<std::string, Shared::Window, std::less<>> windows;
  std::map<std::string, Shared::Child, std::less<>> children;
  {
    std::lock_guard lock(shared_->mu);
    windows.swap(shared_->windows);
    children.swap(shared_->children);
  }
}

std::vector<std::string> HeadlessPreviewWindows::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

void HeadlessPreviewWindows::clear_requests() {
  std::lock_guard lock(shared_->mu);
  shared_->requests.clear();
}

// An unknown child gives an empty list, the same as a child that ran no scripts.
std::vector<std::string> HeadlessPreviewWindows::scripts(const std::string& child_label) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->children.find(child_label);
  return it == shared_->children.end() ? std::vector<std::string>{} : it->second.scripts;
}

bool HeadlessPreviewWindows::window_exists(const std::string& label) const {
  std::lock_guard lock(shared_->mu);
  return shared_->windows.contains(label);
}

bool HeadlessPreviewWindows::window_visible(const std::string& label) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->windows.find(label);
  return it != shared_->windows.end() && it->second.visible;
}

void HeadlessPreviewWindows::set_monitor(std::optional<MonitorInfo> monitor) {
  std::lock_guard lock(shared_->mu);
  shared_->monitor = monitor;
}

void HeadlessPreviewWindows::set_inner_size(std::optional<InnerSize> size) {
  std::lock_guard lock(shared_->mu);
  shared_->inner = size;
}

void HeadlessPreviewWindows::set_scale(std::optional<double> scale) {
  std::lock_guard lock(shared_->mu);
  shared_->scale = scale;
}

void HeadlessPreviewWindows::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  shared_->createError = std::move(error);
}

// An error stays in force for later add_child calls with this label until nullopt removes it.
void HeadlessPreviewWindows::fail_child(const std::string& child_label, std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  if (error) {
    shared_->childErrors[child_label] = *error;
  } else {
    shared_->childErrors.erase(child_label);
  }
}

void HeadlessPreviewWindows::fail_evaluate(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mu);
  shared_->evaluateError = std::move(error);
}

// Makes a window with no handle and no "create" line in the log, as if left from elsewhere. An
// existing label is reset to the defaults.
void HeadlessPreviewWindows::add_stray_window(const std::string& label) {
  std::lock_guard lock(shared_->mu);
  shared_->windows[label] = {};
}

void HeadlessPreviewWindows::set_offers_devtools(bool offers) {
  std::lock_guard lock(shared_->mu);
  shared_->offersDevtools = offers;
}

bool HeadlessPreviewWindows::offers_devtools() {
  std::lock_guard lock(shared_->mu);
  return shared_->offersDevtools;
}

void HeadlessPreviewWindows::set_snapshot(std::optional<core::Result<std::string>> png) {
  std::lock_guard lock(shared_->mu);
  shared_->snapshot = std::move(png);
}

// Copies the handler under the lock and calls it outside, as the other fire_ methods do. The
// handler can then call evaluate or destroy, which lock the same mutex, and the copy survives even
// if its own entry is erased meanwhile.
void HeadlessPreviewWindows::fire_console_text(const std::string& child_label, const std::string& text) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->children.find(child_label); it != shared_->children.end()) handler = it->second.console;
  }
  if (handler) handler(text);
}

void HeadlessPreviewWindows::fire_navigation(const std::string& child_label, const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->children.find(child_label); it != shared_->children.end()) handler = it->second.navigation;
  }
  if (handler) handler(url);
}

void HeadlessPreviewWindows::fire_resize(const std::string& window_label, uint32_t pixel_width,
                                         uint32_t pixel_height) {
  std::function<void(uint32_t, uint32_t)> handler;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->windows.find(window_label); it != shared_->windows.end()) handler = it->second.resized;
  }
  if (handler) handler(pixel_width, pixel_height);
}

// Only asks: the window stays until the handler, or someone else, destroys it. With no handler set
// nothing happens.
void HeadlessPreviewWindows::fire_close(const std::string& window_label) {
  std::function<void()> handler;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->windows.find(window_label); it != shared_->windows.end()) handler = it->second.close;
  }
  if (handler) handler();
}

std::optional<MonitorInfo> HeadlessPreviewWindows::primary_monitor() {
  std::lock_guard lock(shared_->mu);
  return shared_->monitor;
}

bool HeadlessPreviewWindows::has_window(std::string_view label) {
  std::lock_guard lock(shared_->mu);
  return shared_->windows.contains(label);
}

// Works by label, so it also reaches windows from add_stray_window, which have no handle. It logs
// the same text as FakeWindow::destroy, so requests() does not tell the two apart.
core::Status HeadlessPreviewWindows::destroy_window(std::string_view label) {
  std::lock_guard lock(shared_->mu);
  shared_->requests.push_back("destroy " + std::string(label));
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end()) return core::fail("窗口不存在: " + std::string(label));
  shared_->windows.erase(it);
  return {};
}

core::Result<std::shared_ptr<PreviewWindow>> HeadlessPreviewWindows::create_window(const PreviewWindowSpec& spec) {
  std::lock_guard lock(shared_->mu);
  shared_->requests.push_back("create " + spec.label + " " + spec.title + " " + number(spec.width) + "x" +
                              number(spec.height) + " min " + number(spec.min_width) + "x" +
                              number(spec.min_height));
  // Comes after the log entry and before the map is touched: a failed creation can be seen in
  // requests() but not through has_window.
  if (shared_->createError) return core::fail(*shared_->createError);
  // Starts from the defaults, visible and without handlers. Reusing a label overwrites the old
  // entry, and older handles with that label then act on the new one.
  shared_->windows[spec.label] = {};
  return std::shared_ptr<PreviewWindow>(std::make_shared<FakeWindow>(shared_, spec.label));
}

}  // namespace quelt_lib::platform::headless
