// The page-preview window: its making and reuse, the layout of its two web views, its close,
// resize and navigation handlers, typed addresses and the address remembered per project; and the
// commands of its toolbar. Window requests whose failure changes nothing for the user are made and
// their failures ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ipc/command_call.hpp"
#include "platform/platform.hpp"
#include "preview/preview_state.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::preview {

inline constexpr const char* kPreviewLabel = "preview";
inline constexpr const char* kPreviewBarLabel = "preview-bar";
inline constexpr const char* kPreviewPageLabel = "preview-page";
inline constexpr const char* kPreviewTitle = "页面预览 - QUELT";
inline constexpr const char* kPreviewBarPage = "preview.html";
inline constexpr double kBarHeight = 46;

inline constexpr const char* kUrlInvalid = "URL 无效: ";
inline constexpr const char* kUrlUnparsable = "地址无法解析";
inline constexpr const char* kUrlBadHost = "主机名含有不允许的字符";
inline constexpr const char* kUrlBadPort = "端口无效";
inline constexpr const char* kWindowFailed = "预览窗口创建失败: ";
inline constexpr const char* kBarFailed = "预览地址栏挂载失败: ";
inline constexpr const char* kPageFailed = "预览页面挂载失败: ";
inline constexpr const char* kNotOpen = "预览窗口未打开";

// The one form of a typed address, for the first open and every navigation alike. Trimmed; ""
// when nothing is left; "http://" in front unless it starts with "http://", "https://", "about:"
// or "file:" (exactly, case and all); then spaces, non-ASCII and the other bytes no URI holds
// (a '%' without two hex digits among them) percent-encoded, as the page's own parser would.
// Fails with kUrlInvalid and the reason when it is still no absolute URI, or when an http(s)
// host holds what no host may or its port is no number up to 65535.
core::Result<std::string> normalize_preview_url(std::string_view text);

// "location.assign(<the normalised address as a JSON string>)" handed to the page; nothing for an
// address that normalises to "". Success means handed over, not loaded.
core::Status navigate_preview_page(platform::ChildWebView& page, std::string_view normalised);

// Stores the recorded address for the target's project when both are set and it changed, and
// saves the configuration. Takes the configuration mutex only after releasing the preview's.
void remember_preview_url(PreviewState& state, AppState& app);

// `preview-ui-refresh` with a null payload; failures are ignored.
void emit_preview_refresh();

void layout_preview_children(platform::ChildWebView& bar, platform::ChildWebView& page, double w, double h);

struct WindowSize {
  double width = 0, height = 0, minWidth = 0, minHeight = 0;
};
// From the primary monitor (pixels and scale); 1280 x 840 without one.
WindowSize initial_preview_size(const std::optional<platform::MonitorInfo>& monitor);

struct OpenRequest {
  std::string tabId;
  std::string tabTitle;
  std::string projectPath;
  std::optional<std::string> url;
};
core::Status preview_open(platform::App& app, PreviewState& state, AppState& appState, const OpenRequest& request);

// The handlers installed when the window is made.
void on_preview_navigation(PreviewState& state, const std::string& url);
void on_preview_resized(platform::ChildWebView& bar, platform::ChildWebView& page, uint32_t pixelWidth,
                        uint32_t pixelHeight);
void on_preview_close_requested(PreviewState& state);

// The toolbar's commands.
core::Status preview_navigate(PreviewState& state, AppState& app, std::string_view url);
void preview_history(PreviewState& state, std::string_view action);
core::Status preview_set_picker(PreviewState& state, bool on);
core::json::ordered_json preview_get_state(PreviewState& state);

// The DevTools-protocol attach after each switch-on, run on a thread of its own; it emits
// `preview-ui-refresh` when the attempt ends, so the toolbar reads `cdpOk` again. Tests may
// install another body.
void connect_cdp_and_refresh(PreviewState& state);
using ConnectCdpAndRefresh = std::function<void(PreviewState& state)>;
void set_connect_cdp_and_refresh(ConnectCdpAndRefresh attach);

void install_preview_commands();

}  // namespace quelt_lib::preview
