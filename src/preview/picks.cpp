/*
 * Turns the text of a picked page element into a `design-picked` event with a saved screenshot.
 * Console texts pass in order through one dispatcher thread, and each hook post is parsed on a
 * thread of its own; both meet in handle_picked_element, which drops recently seen ids and starts
 * a worker for each accepted pick. That worker, capture_picked_element, takes the picture, saves
 * it, prunes old files and emits the event. The shared state is touched under its mutex, which is
 * released before a thread is started, a picture taken or an event sent.
 */
#include "preview/picks.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "ipc/ui_events.hpp"
#include "platform/main_window.hpp"
#include "preview/cdp/attach.hpp"
#include "preview/preview.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib::preview {

namespace json = core::json;
namespace fs = std::filesystem;

namespace {

// Both ways of taking a picture give up after the same 6000 ms: this one in the future's wait, the
// DevTools one through the default limit of cdp_request.
constexpr std::chrono::milliseconds kSnapshotLimit = kCdpRequestLimit;

// The key order is also the meaning of an array's values: [10, 20, 30, 40] gives x 10, y 20, w 30,
// h 40.
PickedRect read_rect(const json::Value& v) {
  PickedRect rect;
  json::read_record_or_sequence(v, "struct PickedRect", {"x", "y", "w", "h"}, 4, false,
                                [&](std::string_view key, const json::Value& value) {
                                  const double d = json::read_f64(value);
                                  if (key == "x") rect.x = d;
                                  if (key == "y") rect.y = d;
                                  if (key == "w") rect.w = d;
                                  if (key == "h") rect.h = d;
                                });
  return rect;
}

// The id becomes part of a file name, so no dot or path separator may pass: "a-1_B" is usable,
// "a/b", "a.b" and the empty id are not.
bool usable_id(const std::string& id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One thread takes the console texts in order, so the client thread never waits on the preview's
// lock while a reply it must read is due.
struct ConsoleDispatcher {
  pty::Channel<std::function<void()>> queue;
  ConsoleDispatcher() {
    (void)core::spawn_named_detached("preview-picks", [this] {
      std::function<void()> job;
      while (queue.receive(job) == pty::Received::Item) job();
    });
  }
};

ConsoleDispatcher& dispatcher() {
  // Made on first use and not deleted, because the detached thread goes on using the queue through
  // `this` for as long as the process runs.
  static auto* d = new ConsoleDispatcher();
  return *d;
}

PickShot cdp_screenshot(const CdpSession& session, const PickedElement& pick) {
  const ScreenshotClip c = screenshot_clip(pick);
  json::ordered_json params{{"format", "png"},
                            {"clip", {{"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}, {"scale", c.scale}}}};
  auto result = cdp_request(session.connection, "Page.captureScreenshot", std::move(params), session.sessionId);
  if (!result) return {"", "", result.error()};
  const std::string* data = json::string_member(*result, "data");
  if (!data) return {"", "", kNoScreenshotData};
  return {*data, "", ""};
}

// The page engine's own picture of the clip, for an engine without a DevTools endpoint.
PickShot engine_screenshot(platform::ChildWebView& page, const PickedElement& pick) {
  const ScreenshotClip c = screenshot_clip(pick);
  // The callback holds its own share of the promise, so a picture that comes after the time limit
  // still has somewhere to be written once this function has returned.
  auto done = std::make_shared<std::promise<core::Result<std::string>>>();
  std::future<core::Result<std::string>> png = done->get_future();
  page.snapshot({c.x, c.y, c.width, c.height}, c.scale, [done](core::Result<std::string> bytes) {
    done->set_value(std::move(bytes));
  });
  if (png.wait_for(kSnapshotLimit) != std::future_status::ready) return {"", "", "截图超时"};
  core::Result<std::string> bytes = png.get();
  if (!bytes) return {"", "", bytes.error()};
  // The engine gives plain bytes; encoding them brings both ways of capture to the one form that
  // save_pick_screenshot decodes and the payload carries.
  return {core::base64_encode(*bytes), "", ""};
}

}  // namespace

PickedElement read_picked_element(const json::Value& v) {
  PickedElement pick;
  json::read_record_or_sequence(
      v, "struct PickedElement", {"id", "url", "selector", "tag", "text", "html", "styles", "rect", "dpr"}, 9, false,
      [&](std::string_view key, const json::Value& value) {
        if (key == "id") pick.id = json::read_string(value);
        if (key == "url") pick.url = json::read_string(value);
        if (key == "selector") pick.selector = json::read_string(value);
        if (key == "tag") pick.tag = json::read_string(value);
        if (key == "text") pick.text = json::read_string(value);
        if (key == "html") pick.html = json::read_string(value);
        if (key == "styles") pick.styles = json::read_string(value);
        if (key == "rect") pick.rect = read_rect(value);
        if (key == "dpr") pick.dpr = json::read_f64(value);
      });
  return pick;
}

// Malformed JSON and JSON of the wrong shape both end as nullopt, which the callers treat as no
// pick at all.
std::optional<PickedElement> parse_picked_element(const std::string& text) {
  auto value = json::parse(text, {.track_positions = false});
  if (!value) return std::nullopt;
  try {
    return read_picked_element(*value);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

// Keeps the clip's origin from going negative and its size and scale above zero: a rect of x -5, y
// 10, w 0, h 40 with dpr 0 becomes x 0, y 10, width 1, height 40, scale 0.1.
ScreenshotClip screenshot_clip(const PickedElement& pick) {
  return {std::max(pick.rect.x, 0.0), std::max(pick.rect.y, 0.0), std::max(pick.rect.w, 1.0),
          std::max(pick.rect.h, 1.0), std::max(pick.dpr, 0.1)};
}

json::ordered_json design_picked_payload(const PickedElement& pick, const std::string& targetTabId,
                                         const PickShot& shot) {
  // The path decides, not the data: a picture that was taken but could not be saved goes out as an
  // error without its image. When no picture was tried, all three screenshot fields are empty.
  const bool saved = !shot.path.empty();
  json::ordered_json payload;
  payload["id"] = pick.id;
  payload["targetTabId"] = targetTabId;
  payload["url"] = pick.url;
  payload["selector"] = pick.selector;
  payload["tag"] = pick.tag;
  payload["text"] = pick.text;
  payload["html"] = pick.html;
  payload["styles"] = pick.styles;
  payload["rect"] = json::ordered_json::array({pick.rect.x, pick.rect.y, pick.rect.w, pick.rect.h});
  payload["screenshot"] = saved ? "data:image/png;base64," + shot.data : std::string();
  payload["screenshotPath"] = saved ? shot.path : std::string();
  payload["screenshotError"] = saved ? std::string() : shot.error;
  return payload;
}

core::Result<fs::path> pick_screenshot_dir() {
  auto base = core::private_temp_dir();
  if (!base) return core::fail(base.error());
  const fs::path folder = *base / kPickFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that exists already is no error to create_directories, so only the code tells a
  // failure.
  if (ec) return core::fail(ec.message());
  return folder;
}

core::Result<fs::path> save_pick_screenshot(const fs::path& folder, const std::string& id, const std::string& base64) {
  if (!usable_id(id)) return core::fail("");
  auto bytes = core::base64_decode(base64);
  if (!bytes) return core::fail(bytes.error());
  // The id "k3" gives "pick-k3.png", the name pattern that prune_pick_screenshots looks for;
  // change both together. The same id later overwrites its file.
  const fs::path path = folder / ("pick-" + id + ".png");
  // Through a new temporary file (O_EXCL, no links followed) renamed over the old one.
  core::Status written = core::atomic_write(path, *bytes, 0600);
  if (!written) return core::fail(written.error());
  return path;
}

// Works in two passes: files past kPickFileAge go at once, then the oldest of the rest until
// kKeptPickFiles remain. Failures to delete are ignored, and files of other names are left alone.
void prune_pick_screenshots(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with("pick-") || path.extension() != ".png") continue;
    // A folder of that name is none of ours to delete.
    std::error_code typeError;
    // The status is that of the entry itself, so a link to a folder is not taken for a folder, and
    // removing it later deletes the link and not its target.
    if (fs::is_directory(fs::symlink_status(path, typeError))) continue;
    std::error_code timeError;
    const fs::file_time_type time = fs::last_write_time(path, timeError);
    // A dangling link, for one, has no readable time. It stays in the list without one and sorts
    // first, so it is among the first to go when there are too many.
    if (timeError) {
      kept.push_back({path, std::nullopt});
      continue;
    }
    // A time in the future counts as fresh, and a file of exactly the limit's age stays.
    if (time < now && now - time > kPickFileAge) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    kept.push_back({path, time});
  }
  if (kept.size() <= kKeptPickFiles) return;
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    // Two entries without a time compare as equal in both directions, which the sort needs for a
    // valid order.
    if (!a.time || !b.time) return !a.time && b.time;
    return *a.time < *b.time;
  });
  // With 23 files left, i runs over 0, 1 and 2 and the newest 20 stay.
  for (size_t i = 0; i + kKeptPickFiles < kept.size(); ++i) {
    std::error_code ignored;
    fs::remove(kept[i].path, ignored);
  }
}

void dispatch_picker_console_message(PreviewState& state, const std::string& text) {
  // The job runs after this call has returned, so it copies the text and keeps only a pointer to
  // the state, which must still be alive then.
  PreviewState* statePointer = &state;
  (void)dispatcher().queue.send([statePointer, text] { on_picker_console_message(*statePointer, text); });
}

void on_picker_console_message(PreviewState& state, const std::string& text) {
  // The two markers part after "__QUELT_PICK_", so the off text could not pass the prefix test
  // below and needs this check of its own.
  if (text == kPickOff) return picker_turned_off(state);
  if (!text.starts_with(kPickPrefix)) return;
  {
    // Any page can write to its console; only the picker the user switched on may pick. The
    // token-carrying post is the picker's alone and needs no such check.
    std::lock_guard lock(state.shared->mu);
    if (!state.shared->value.pickerOn) return;
  }
  // The JSON begins right after the prefix's 14 characters; a text that does not parse is dropped
  // without a word.
  if (auto pick = parse_picked_element(text.substr(std::string_view(kPickPrefix).size()))) {
    handle_picked_element(state, *pick);
  }
}

void on_picker_http_post(PreviewState& state, const std::string& body) {
  PreviewState* statePointer = &state;
  (void)core::spawn_named_detached("preview-pick-post", [statePointer, body] {
    if (auto pick = parse_picked_element(body)) handle_picked_element(*statePointer, *pick);
  });
}

void handle_picked_element(PreviewState& state, const PickedElement& pick) {
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    // The same pick can come through both channels. The test and the insertion happen under one
    // lock, so two threads bringing the same id cannot both get through.
    if (std::find(s.recentPickIds.begin(), s.recentPickIds.end(), pick.id) != s.recentPickIds.end()) return;
    // The id is remembered even when no target is set and the pick is dropped below. The list
    // keeps the last 32, so the 33rd id pushes out the first.
    s.recentPickIds.push_back(pick.id);
    while (s.recentPickIds.size() > kRecentPickIds) s.recentPickIds.pop_front();
    if (!s.target) return;
  }
  PreviewState* statePointer = &state;
  (void)core::spawn_named_detached("preview-pick", [statePointer, pick] { capture_picked_element(*statePointer, pick); });
}

void picker_turned_off(PreviewState& state) {
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    // A repeated off message changes nothing and sends no refresh.
    if (!s.pickerOn) return;
    s.pickerOn = false;
  }
  emit_preview_refresh();
}

void capture_picked_element(PreviewState& state, const PickedElement& pick) {
  std::string targetTabId;
  std::shared_ptr<platform::ChildWebView> page;
  {
    std::lock_guard lock(state.shared->mu);
    const PreviewShared& s = state.shared->value;
    if (s.target) targetTabId = s.target->tabId;
    // The worker's own share keeps the page object alive during the capture, even if preview_open
    // puts another page in the state meanwhile.
    page = s.pageWebview;
  }
  PickShot shot;
  bool taken = false;
  // DevTools comes first; the engine's snapshot is used only when no session can be had. A
  // DevTools screenshot that fails is reported and not tried again through the engine.
  if (std::optional<CdpSession> session = attach_cdp_target(state)) {
    shot = cdp_screenshot(*session, pick);
    taken = true;
  } else if (page && page->offers_snapshot()) {
    shot = engine_screenshot(*page, pick);
    taken = true;
  }
  // An empty error alone does not mean success: without `taken`, a pick for which neither way was
  // open would go on to save empty data.
  if (taken && shot.error.empty()) {
    auto folder = pick_screenshot_dir();
    if (!folder) {
      shot.error = folder.error();
    } else if (auto path = save_pick_screenshot(*folder, pick.id, shot.data)) {
      // Pruning follows the save so that the new file counts among the kept ones; as the newest it
      // sorts last.
      prune_pick_screenshots(*folder);
      shot.path = path->string();
    } else {
      shot.error = path.error();
    }
  }
  // A path can hold bytes that are not UTF-8, while the payload carries it as JSON text.
  if (!shot.path.empty()) shot.path = core::text::from_utf8_lossy(shot.path);
  ipc::emit_ui_event(ipc::events::kDesignPicked, design_picked_payload(pick, targetTabId, shot));
  if (platform::App* app = shell_app()) platform::show_main_window(*app);
}

}  // namespace quelt_lib::preview
