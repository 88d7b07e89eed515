// Picked page elements: the picker's two channels (console texts through the DevTools client or
// the page engine's own handler, and posts to the hook server) meet here, the duplicate of each
// pick is dropped, a screenshot of the element is saved where the agent can read it, and the pick
// goes to the front end in `design-picked` with the main window raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "preview/preview_state.hpp"

namespace quelt_lib::preview {

inline constexpr size_t kRecentPickIds = 32;
inline constexpr size_t kKeptPickFiles = 20;
inline constexpr std::chrono::seconds kPickFileAge{604800};
inline constexpr const char* kPickFolder = "quelt-design";
inline constexpr const char* kPickPrefix = "__QUELT_PICK__";
inline constexpr const char* kPickOff = "__QUELT_PICK_OFF__";
inline constexpr const char* kNoScreenshotData = "captureScreenshot 未返回 data";

struct PickedRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct PickedElement {
  std::string id, url, selector, tag, text, html, styles;
  PickedRect rect;
  double dpr = 0;
};

// An object of the nine keys or an array of their values in order; throws core::json::ReadError.
PickedElement read_picked_element(const core::json::Value& v);
std::optional<PickedElement> parse_picked_element(const std::string& text);

struct ScreenshotClip {
  double x = 0, y = 0, width = 0, height = 0, scale = 0;
};
ScreenshotClip screenshot_clip(const PickedElement& pick);

struct PickShot {
  std::string data;  // base64 as the page gave it
  std::string path;
  std::string error;
};
core::json::ordered_json design_picked_payload(const PickedElement& pick, const std::string& targetTabId,
                                               const PickShot& shot);

// "quelt-design" in the private temporary folder, made when missing.
core::Result<std::filesystem::path> pick_screenshot_dir();
// The path written, or the failure's text; an unusable id writes nothing and has no text.
core::Result<std::filesystem::path> save_pick_screenshot(const std::filesystem::path& folder, const std::string& id,
                                                         const std::string& base64);
void prune_pick_screenshots(const std::filesystem::path& folder,
                            std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Runs on the client thread: hands the text to the picks' dispatcher thread and returns at once.
void dispatch_picker_console_message(PreviewState& state, const std::string& text);
// A pick in a console text counts only while the picker is on.
void on_picker_console_message(PreviewState& state, const std::string& text);
// A pick the hook server received: parsed and taken in on a short thread of its own, so the
// server's answer never waits on the preview's lock.
void on_picker_http_post(PreviewState& state, const std::string& body);

// The intake: never waits for the network; an accepted pick goes to a worker thread.
void handle_picked_element(PreviewState& state, const PickedElement& pick);
void picker_turned_off(PreviewState& state);
void capture_picked_element(PreviewState& state, const PickedElement& pick);

}  // namespace quelt_lib::preview
