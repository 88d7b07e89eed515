/*
 * Runs the preview window, a bar with the previewed page below it, and offers it as commands.
 * preview_open shows the window it already has or builds a new one, and puts window and page in
 * the shared state only once all parts exist; navigation, history and the picker then find the
 * page there. Typed addresses go through normalize_preview_url, while those the page reports are
 * stored as they come. The state's mutex is released before a refresh is emitted or the address is
 * saved, and it is never held together with the config's mutex here.
 */
#include "preview/preview.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/http_client.hpp"
#include "core/replaceable.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "ipc/command_table.hpp"
#include "ipc/ui_events.hpp"
#include "preview/cdp/attach.hpp"
#include "preview/picker.hpp"
#include "preview/picks.hpp"
#include "state/shell_app.hpp"

namespace quelt_lib::preview {

namespace json = core::json;

namespace {

// Kept on the heap and not deleted, so a detached thread that attaches while the process exits
// still finds the slot.
core::Replaceable<ConnectCdpAndRefresh>& cdp_slot() {
  static auto* slot = new core::Replaceable<ConnectCdpAndRefresh>();
  return *slot;
}

bool starts_with_kept_scheme(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://", "about:", "file:"}) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

// What a URI holds as it is: unreserved and reserved characters, and '%' (stray ones are
// encoded before).
bool uri_keeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Turns a '%' that starts no escape into "%25": "100%" becomes "100%25" and "%zz" becomes "%25zz",
// while "%41" stays. Text that has been through here once is not changed by a second pass.
std::string stray_percents_encoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    out += text[i] == '%' && !escape ? "%25" : std::string(1, text[i]);
  }
  return out;
}

// The page's parser refuses these in a host name once its escapes are decoded.
bool host_allowed(std::string_view host) {
  // The list includes '%' because the caller passes the decoded host: "a%20b" arrives as "a b" and
  // fails on the space, and a '%' still there came from "%25".
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Digits only, and no more than 65535; an empty port is none.
bool port_allowed(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the value from overflowing on long input: it is at most 65535
    // before a step, so at most 655359 after it.
    if (value > 65535) return false;
  }
  return true;
}

// The compact JSON form of a string is quoted and escaped and reads as a JavaScript literal, so a
// quote or backslash in an address cannot end the string early.
std::string js_string(std::string_view text) { return json::to_compact(json::ordered_json(std::string(text))); }

// Re-injection after a navigation drops the picker; detached, it holds only the page and the port.
void start_injection(std::shared_ptr<platform::ChildWebView> page, uint16_t hookPort, std::string token) {
  (void)core::spawn_named_detached("preview-inject", [page = std::move(page), hookPort, token = std::move(token)] {
    inject_picker_script(*page, hookPort, token, inject_delays());
  });
}

}  // namespace

core::Result<std::string> normalize_preview_url(std::string_view text) {
  std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return std::string();
  // Without the prefix "localhost:3000" would parse as a URI whose scheme is "localhost".
  std::string address = starts_with_kept_scheme(trimmed) ? std::string(trimmed) : "http://" + std::string(trimmed);
  // Stray percents must be encoded first: uri_keeps lets every '%' through, so the outer step
  // neither repairs them nor encodes existing escapes twice.
  address = core::http::percent_encode(stray_percents_encoded(address), uri_keeps);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return core::fail(std::string(kUrlInvalid) + kUrlUnparsable + " (" + parsed.error().message() + ")");
  // The parser lets a path follow an authority without its "/" ("http://x:port/").
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    return core::fail(std::string(kUrlInvalid) + kUrlUnparsable);
  }
  const auto scheme = parsed->scheme_id();
  // Addresses of the other kept schemes, such as about:blank, have passed all their checks by now.
  if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) {
    // Only names are checked, since an IPv6 literal such as [::1] consists of characters that
    // host_allowed refuses.
    if (parsed->host_type() == boost::urls::host_type::name && !host_allowed(parsed->host())) {
      return core::fail(std::string(kUrlInvalid) + kUrlBadHost);
    }
    const std::string_view authority = parsed->encoded_authority();
    if (parsed->has_port() && !port_allowed(authority.substr(authority.rfind(':') + 1))) {
      return core::fail(std::string(kUrlInvalid) + kUrlBadPort);
    }
  }
  return address;
}

// An empty address leaves the page where it is and counts as success. Otherwise success means that
// the script was accepted, not that the page has loaded.
core::Status navigate_preview_page(platform::ChildWebView& page, std::string_view normalised) {
  if (normalised.empty()) return {};
  return page.evaluate("location.assign(" + js_string(normalised) + ")");
}

// Stores the current address under the target's project. Both values are copied out under the
// state's lock, which ends before the config's lock is taken.
void remember_preview_url(PreviewState& state, AppState& app) {
  std::string projectPath;
  std::string url;
  {
    std::lock_guard lock(state.shared->mu);
    const PreviewShared& s = state.shared->value;
    if (s.target) projectPath = s.target->projectPath;
    url = s.url;
  }
  if (projectPath.empty() || url.empty()) return;
  std::lock_guard lock(app.config.mu);
  auto& urls = app.config.value.previewUrls;
  // An unchanged address skips the write of the config file.
  if (auto it = urls.find(projectPath); it != urls.end() && it->second == url) return;
  urls[projectPath] = url;
  (void)save_config_json(app.config.value);
}

void emit_preview_refresh() { ipc::emit_ui_event(ipc::events::kPreviewUiRefresh, nullptr); }

// Sizes are in logical units. The page gets the height below the bar but at least 100, so in a
// very low window it reaches past the lower edge.
void layout_preview_children(platform::ChildWebView& bar, platform::ChildWebView& page, double w, double h) {
  const double width = std::max(w, 1.0);
  (void)bar.place({0, 0, width, kBarHeight});
  (void)page.place({0, kBarHeight, width, std::max(h - kBarHeight, 100.0)});
}

// Takes 92% of the monitor's width and its height less 140, within 720 to 1280 by 480 to 840. A
// monitor of 1920 x 1080 pixels at scale 1.5 is 1280 x 720 logical, which gives 1177.6 x 580.
WindowSize initial_preview_size(const std::optional<platform::MonitorInfo>& monitor) {
  double width = 1280, height = 840;
  if (monitor) {
    // The lower bound also keeps a reported scale of 0 from dividing by zero.
    const double s = std::max(monitor->scale, 0.5);
    const double W = monitor->pixel_width / s;
    const double H = monitor->pixel_height / s;
    width = std::max(std::min(W * 0.92, 1280.0), 720.0);
    height = std::max(std::min(H - 140, 840.0), 480.0);
  }
  return {width, height, std::min(width, 720.0), std::min(height, 480.0)};
}

core::Status preview_open(platform::App& app, PreviewState& state, AppState& appState, const OpenRequest& request) {
  const PreviewTarget target{request.tabId, request.tabTitle, request.projectPath};
  {
    std::unique_lock lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    // Set before the address is looked at, so picks go to the new tab even when the address is
    // then refused.
    s.target = target;
    // Closing only hides the window and leaves it in the state, so this branch also brings back a
    // closed preview with its page as it was.
    if (s.window && s.pageWebview) {
      (void)s.window->show();
      (void)s.window->unminimise();
      (void)s.window->focus();
      if (request.url) {
        core::Result<std::string> n = normalize_preview_url(*request.url);
        QUELT_RETURN_IF_ERROR(n);
        // Asking for the address already shown does not load the page again, so what the user did
        // in it is kept.
        if (!n->empty() && *n != s.url) {
          QUELT_TRY(navigate_preview_page(*s.pageWebview, *n));
          s.url = *n;
        }
      }
      // remember_preview_url takes this same mutex, so the lock has to be given up first.
      lock.unlock();
      emit_preview_refresh();
      remember_preview_url(state, appState);
      return {};
    }
  }

  std::string address = "about:blank";
  // Kept apart from `address`: without a request the page loads about:blank but the stored address
  // is empty, and remember_preview_url then saves nothing.
  std::string typed;
  if (request.url) {
    core::Result<std::string> n = normalize_preview_url(*request.url);
    QUELT_RETURN_IF_ERROR(n);
    typed = std::move(*n);
    if (!typed.empty()) address = typed;
  }
  platform::PreviewWindows& windows = app.preview_windows();
  // A window can still hold the label although the state lacks a window or page; it goes first so
  // that the label is free for the new one.
  if (windows.has_window(kPreviewLabel)) (void)windows.destroy_window(kPreviewLabel);
  const WindowSize size = initial_preview_size(windows.primary_monitor());
  auto window = windows.create_window({kPreviewLabel, kPreviewTitle, size.width, size.height, size.minWidth,
                                       size.minHeight});
  if (!window) return core::fail(kWindowFailed + window.error());
  std::shared_ptr<platform::PreviewWindow> win = *window;

  platform::ChildWebViewSpec barSpec;
  barSpec.label = kPreviewBarLabel;
  barSpec.app_page = kPreviewBarPage;
  barSpec.at = {0, 0, size.width, kBarHeight};
  auto bar = win->add_child(std::move(barSpec));
  // Nothing is in the shared state yet, so a failure here or at the page below only has to destroy
  // the new window.
  if (!bar) {
    (void)win->destroy();
    return core::fail(kBarFailed + bar.error());
  }
  platform::ChildWebViewSpec pageSpec;
  pageSpec.label = kPreviewPageLabel;
  pageSpec.url = address;
  pageSpec.at = {0, kBarHeight, size.width, std::max(size.height - kBarHeight, 100.0)};
  // The handlers keep the state, which lives as long as the process.
  PreviewState* statePointer = &state;
  pageSpec.on_navigation = [statePointer](const std::string& url) { on_preview_navigation(*statePointer, url); };
  pageSpec.on_console_text = [statePointer](const std::string& text) {
    dispatch_picker_console_message(*statePointer, text);
  };
  auto page = win->add_child(std::move(pageSpec));
  if (!page) {
    (void)win->destroy();
    return core::fail(kPageFailed + page.error());
  }

  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    s.target = target;
    s.url = typed;
    s.window = win;
    s.pageWebview = *page;
    // The old client and session belong to an earlier page. Dropping them makes the next attach
    // start anew, and preview_get_state stops reporting them.
    s.cdpClient.reset();
    s.cdpSessionId.reset();
    s.cdpOffered = windows.offers_devtools();
  }
  win->on_resized([bar = *bar, page = *page](uint32_t w, uint32_t h) { on_preview_resized(*bar, *page, w, h); });
  // The children were placed by the requested size, but the window may have got another. The inner
  // size comes in pixels: 2560 x 1600 at scale 2 is laid out as 1280 x 800.
  if (std::optional<platform::InnerSize> inner = win->inner_size()) {
    const double s = inner->scale > 0 ? inner->scale : 1.0;
    layout_preview_children(**bar, **page, inner->pixel_width / s, inner->pixel_height / s);
  }
  win->on_close_requested([statePointer] { on_preview_close_requested(*statePointer); });
  emit_preview_refresh();
  remember_preview_url(state, appState);
  return {};
}

// Follows the page's own moves too, such as a clicked link. The new document has lost the picker,
// so while it is on the script is injected again from a separate thread, and this handler does not
// sit through the delays.
void on_preview_navigation(PreviewState& state, const std::string& url) {
  bool pickerOn = false;
  std::shared_ptr<platform::ChildWebView> page;
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    s.url = url;
    pickerOn = s.pickerOn;
    page = s.pageWebview;
  }
  emit_preview_refresh();
  if (pickerOn && page) start_injection(std::move(page), state.hookPort, state.pickerToken);
}

void on_preview_resized(platform::ChildWebView& bar, platform::ChildWebView& page, uint32_t pixelWidth,
                        uint32_t pixelHeight) {
  // An unknown or non-positive scale counts as 1, which takes pixels as logical units.
  double s = page.scale_factor().value_or(1.0);
  if (s <= 0) s = 1.0;
  layout_preview_children(bar, page, pixelWidth / s, pixelHeight / s);
}

// Hides the window and keeps it, with its page, in the state for the next preview_open. The picker
// is switched off as well, so a hidden page does not go on picking.
void on_preview_close_requested(PreviewState& state) {
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    if (s.window) (void)s.window->hide();
    if (s.pickerOn) {
      if (s.pageWebview) (void)s.pageWebview->evaluate(kPickerDisable);
      s.pickerOn = false;
    }
  }
  emit_preview_refresh();
}

core::Status preview_navigate(PreviewState& state, AppState& app, std::string_view url) {
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    if (!s.pageWebview) return core::fail(kNotOpen);
    core::Result<std::string> n = normalize_preview_url(url);
    QUELT_RETURN_IF_ERROR(n);
    QUELT_TRY(navigate_preview_page(*s.pageWebview, *n));
    // Reached only after the page took the script, so a refused address or a failed call leaves
    // the stored one as it was.
    s.url = std::move(*n);
  }
  remember_preview_url(state, app);
  return {};
}

void preview_history(PreviewState& state, std::string_view action) {
  std::lock_guard lock(state.shared->mu);
  PreviewShared& s = state.shared->value;
  if (!s.pageWebview) return;
  // Every action other than "back" and "forward" reloads, an unknown word included.
  const char* script = action == "back" ? "history.back()" : action == "forward" ? "history.forward()" : "location.reload()";
  (void)s.pageWebview->evaluate(script);
}

core::Status preview_set_picker(PreviewState& state, bool on) {
  std::shared_ptr<platform::ChildWebView> page;
  {
    std::lock_guard lock(state.shared->mu);
    page = state.shared->value.pageWebview;
  }
  if (!page) return core::fail(kNotOpen);
  if (on) {
    // If the page does not take the script the call ends here, with the flag still as it was and
    // no attach started.
    QUELT_RETURN_IF_ERROR(page->evaluate(build_picker_script(state.hookPort, state.pickerToken)));
    // On before the attach, which may replay a pick from the console's log at once.
    {
      std::lock_guard lock(state.shared->mu);
      state.shared->value.pickerOn = true;
    }
    // Attaching may wait for DevTools replies, so it has a thread of its own and the command
    // answers first; how the attach went shows later in preview_get_state.
    PreviewState* statePointer = &state;
    (void)core::spawn_named_detached("preview-cdp", [statePointer] { connect_cdp_and_refresh(*statePointer); });
    return {};
  }
  (void)page->evaluate(kPickerDisable);
  // The flag goes off whether or not the page took the disable script, and from then on console
  // picks are ignored.
  std::lock_guard lock(state.shared->mu);
  state.shared->value.pickerOn = false;
  return {};
}

// Copies everything out under one lock, so the fields belong to the same moment, and builds the
// reply after releasing it.
json::ordered_json preview_get_state(PreviewState& state) {
  bool open;
  std::string url;
  bool pickerOn;
  std::optional<PreviewTarget> target;
  bool cdpOk;
  bool cdpAbsent;
  {
    std::lock_guard lock(state.shared->mu);
    const PreviewShared& s = state.shared->value;
    // A hidden window still counts as open, since closing leaves it in the state.
    open = s.window != nullptr;
    url = s.url;
    pickerOn = s.pickerOn;
    target = s.target;
    // A session on a connection that broke is gone. An engine without DevTools has its own
    // snapshot and console instead, which is no session and is said so.
    cdpOk = s.cdpSessionId && s.cdpClient && !s.cdpClient->closed();
    cdpAbsent = !cdpOk && !s.cdpOffered && s.pageWebview && s.pageWebview->offers_snapshot();
  }
  json::ordered_json reply;
  reply["open"] = open;
  reply["url"] = url;
  reply["pickerOn"] = pickerOn;
  if (target) {
    reply["target"] = {{"tabId", target->tabId}, {"tabTitle", target->tabTitle}, {"projectPath", target->projectPath}};
  } else {
    // The key is there without a target too, as null.
    reply["target"] = nullptr;
  }
  reply["cdpOk"] = cdpOk;
  reply["cdpAbsent"] = cdpAbsent;
  return reply;
}

void connect_cdp_and_refresh(PreviewState& state) {
  // The shared pointer keeps the function alive during the call, even if another thread replaces
  // it meanwhile. A replacement takes over the whole job, the refresh included; an empty one falls
  // through to the real attach.
  std::shared_ptr<const ConnectCdpAndRefresh> attach = cdp_slot().get();
  if (attach && *attach) {
    (*attach)(state);
    return;
  }
  (void)attach_cdp_target(state);
  emit_preview_refresh();
}

void set_connect_cdp_and_refresh(ConnectCdpAndRefresh attach) { cdp_slot().set(std::move(attach)); }

// ---- Commands --------------------------------------------------------------------------------

namespace {

CommandResult open_command(CommandCall& call) {
  OpenRequest request;
  request.tabId = call.arg<std::string>("tabId");
  request.tabTitle = call.arg<std::string>("tabTitle");
  request.projectPath = call.arg<std::string>("projectPath");
  // An absent address differs from a refused one: an open preview then stays on its page, and a
  // new one starts blank.
  request.url = call.opt_arg<std::string>("url");
  auto state = call.state<PreviewState>("state");
  auto appState = call.state<AppState>("appState");
  platform::App* app = shell_app();
  // The arguments are read before this, but nothing in the preview has changed yet when the call
  // fails here.
  if (app == nullptr) return core::fail(kShellNotReady);
  return from_status(preview_open(*app, *state, *appState, request));
}

CommandResult navigate_command(CommandCall& call) {
  const std::string url = call.arg<std::string>("url");
  auto state = call.state<PreviewState>("state");
  auto appState = call.state<AppState>("appState");
  return from_status(preview_navigate(*state, *appState, url));
}

CommandResult history_command(CommandCall& call) {
  const std::string action = call.arg<std::string>("action");
  preview_history(*call.state<PreviewState>("state"), action);
  return null_answer();
}

CommandResult set_picker_command(CommandCall& call) {
  const bool on = call.arg<bool>("on");
  return from_status(preview_set_picker(*call.state<PreviewState>("state"), on));
}

CommandResult get_state_command(CommandCall& call) { return preview_get_state(*call.state<PreviewState>("state")); }

}  // namespace

// Ties the command names to the bodies above. These names, and the argument names the bodies read,
// are what callers use, so a rename has to be made on both sides.
void install_preview_commands() {
  install_command_body("preview_open", open_command);
  install_command_body("preview_navigate", navigate_command);
  install_command_body("preview_history", history_command);
  install_command_body("preview_set_picker", set_picker_command);
  install_command_body("preview_get_state", get_state_command);
}

}  // namespace quelt_lib::preview
