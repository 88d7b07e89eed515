/*
 * Wraps the recording preview windows so that a child view showing an outside address also gets a
 * live page in a browser. Calls pass down from the window set to a window to a child view, and
 * each wrapper forwards to its recorded counterpart, so the recorder keeps the full account of
 * requests. Only adding an outside page and evaluating a script in it go on to the browser, the
 * first over HTTP and the second over the DevTools connection which that HTTP answer names.
 */
#include "chromium_preview.hpp"

#include <string>
#include <utility>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "preview/cdp/connection.hpp"

namespace quelt_harness {

namespace {

using namespace quelt_lib;
namespace json = core::json;

class ChromiumPage : public platform::ChildWebView {
 public:
  ChromiumPage(std::shared_ptr<platform::ChildWebView> recorded, preview::CdpConnection page)
      : recorded_(std::move(recorded)), page_(std::move(page)) {}

  core::Status evaluate(std::string script) override {
    // The recorder goes first, and its failure ends the call before the browser sees the script.
    // The returned status then tells only whether the thread started; the outcome of the
    // evaluation is dropped. The thread holds its own copies of connection and script, so it
    // doesn't depend on this object staying alive.
    QUELT_RETURN_IF_ERROR(recorded_->evaluate(script));
    // Handed over, not waited for, as a web view does.
    return core::spawn_named_detached("harness-cdp-eval", [page = page_, script = std::move(script)] {
      (void)preview::cdp_request(page, "Runtime.evaluate", {{"expression", script}}, std::nullopt);
    });
  }
  // Placement reaches the recorder alone; the browser's page is neither moved nor resized.
  core::Status place(const platform::ViewPlacement& at) override { return recorded_->place(at); }
  std::optional<double> scale_factor() override { return recorded_->scale_factor(); }

 private:
  std::shared_ptr<platform::ChildWebView> recorded_;
  preview::CdpConnection page_;
};

class ChromiumWindow : public platform::PreviewWindow {
 public:
  ChromiumWindow(std::shared_ptr<platform::PreviewWindow> recorded, uint16_t port)
      : recorded_(std::move(recorded)), port_(port) {}

  core::Status show() override { return recorded_->show(); }
  core::Status hide() override { return recorded_->hide(); }
  core::Status unminimise() override { return recorded_->unminimise(); }
  core::Status focus() override { return recorded_->focus(); }
  core::Status destroy() override { return recorded_->destroy(); }
  std::optional<platform::InnerSize> inner_size() override { return recorded_->inner_size(); }
  void on_resized(std::function<void(uint32_t, uint32_t)> handler) override { recorded_->on_resized(std::move(handler)); }
  // Held by the recorder, so a close fired there through /harness/preview reaches this handler.
  void on_close_requested(std::function<void()> handler) override { recorded_->on_close_requested(std::move(handler)); }

  core::Result<std::shared_ptr<platform::ChildWebView>> add_child(platform::ChildWebViewSpec spec) override {
    // Both values are read before `spec` is moved from below.
    const std::string url = spec.url;
    const bool outside = spec.app_page.empty();
    auto recorded = recorded_->add_child(std::move(spec));
    // A view with an `app_page`, or a failed add, is returned unwrapped.
    if (!recorded || !outside) return recorded;
    core::http::Request open;
    open.method = "PUT";
    // For "about:blank" the target is "/json/new?about:blank".
    open.target = "/json/new?" + url;
    auto made = core::http::loopback_request(port_, open, std::chrono::seconds(5));
    if (!made) return core::fail("浏览器未打开页面: " + made.error());
    auto target = json::parse(made->body);
    // Unparsable JSON and a missing member both end as null, so one check covers them.
    const std::string* socket = target ? json::string_member(*target, "webSocketDebuggerUrl") : nullptr;
    if (!socket) return core::fail("浏览器未给出页面地址");
    auto page = preview::start_cdp_client(*socket, {});
    if (!page) return core::fail(page.error());
    return std::shared_ptr<platform::ChildWebView>(std::make_shared<ChromiumPage>(*recorded, *page));
  }

 private:
  std::shared_ptr<platform::PreviewWindow> recorded_;
  uint16_t port_;
};

class ChromiumPreviewWindows : public platform::PreviewWindows {
 public:
  // `recorded` is kept by reference and must outlive this object.
  ChromiumPreviewWindows(platform::headless::HeadlessPreviewWindows& recorded, uint16_t port)
      : recorded_(recorded), port_(port) {}

  std::optional<platform::MonitorInfo> primary_monitor() override { return recorded_.primary_monitor(); }
  bool has_window(std::string_view label) override { return recorded_.has_window(label); }
  core::Status destroy_window(std::string_view label) override { return recorded_.destroy_window(label); }
  core::Result<std::shared_ptr<platform::PreviewWindow>> create_window(const platform::PreviewWindowSpec& spec) override {
    auto window = recorded_.create_window(spec);
    if (!window) return window;
    return std::shared_ptr<platform::PreviewWindow>(std::make_shared<ChromiumWindow>(*window, port_));
  }
  bool offers_devtools() override { return true; }

 private:
  platform::headless::HeadlessPreviewWindows& recorded_;
  uint16_t port_;
};

}  // namespace

std::unique_ptr<platform::PreviewWindows> chromium_preview_windows(
    platform::headless::HeadlessPreviewWindows& recorded, uint16_t devtoolsPort) {
  // Nothing is contacted yet: an unreachable browser first shows as an error from `add_child`.
  return std::make_unique<ChromiumPreviewWindows>(recorded, devtoolsPort);
}

}  // namespace quelt_harness
