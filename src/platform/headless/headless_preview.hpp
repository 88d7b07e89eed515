// The preview window without a display: every request is recorded as a line of text, failures
// are scripted, and a test fires the navigation, resize and close that the toolkit would.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quelt_lib::platform::headless {

class HeadlessPreviewWindows : public PreviewWindows {
 public:
  // ---- what the application did ----
  // "create preview 页面预览 - QUELT 1280x840 min 720x480", "child preview-bar app:preview.html
  // 0,0 1280x46", "eval preview-page <script>", "place preview-page 0,46 1280x794",
  // "show preview", "hide preview", "unminimise preview", "focus preview", "destroy preview";
  // failed requests too. Numbers are written with up to ten significant digits.
  std::vector<std::string> requests() const;
  void clear_requests();
  // The scripts handed to a view, in order.
  std::vector<std::string> scripts(const std::string& child_label) const;
  bool window_exists(const std::string& label) const;
  bool window_visible(const std::string& label) const;

  // ---- script ----
  void set_monitor(std::optional<MonitorInfo> monitor);
  void set_inner_size(std::optional<InnerSize> size);  // the default: 1280x840 pixels at 1.0
  void set_scale(std::optional<double> scale);        // the views' window scale; default 1.0
  void fail_create(std::optional<std::string> error);
  void fail_child(const std::string& child_label, std::optional<std::string> error);
  void fail_evaluate(std::optional<std::string> error);
  // A window the state does not know of, as one left from before.
  void add_stray_window(const std::string& label);
  // Whether the outside pages answer the DevTools protocol (default: no).
  void set_offers_devtools(bool offers);
  // The engine's own pictures of the page: none (the default) offers no snapshot; otherwise every
  // request is recorded ("snapshot preview-page 0,5 1x1 @0.1") and answered with this.
  void set_snapshot(std::optional<core::Result<std::string>> png);

  // ---- the toolkit's side ----
  void fire_navigation(const std::string& child_label, const std::string& url);
  void fire_resize(const std::string& window_label, uint32_t pixel_width, uint32_t pixel_height);
  void fire_close(const std::string& window_label);
  void fire_console_text(const std::string& child_label, const std::string& text);

  // ---- PreviewWindows ----
  std::optional<MonitorInfo> primary_monitor() override;
  bool has_window(std::string_view label) override;
  core::Status destroy_window(std::string_view label) override;
  core::Result<std::shared_ptr<PreviewWindow>> create_window(const PreviewWindowSpec& spec) override;
  bool offers_devtools() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;

 public:
  HeadlessPreviewWindows();
  // Drops the handlers, which hold the views that hold the record.
  ~HeadlessPreviewWindows() override;
};

}  // namespace quelt_lib::platform::headless
