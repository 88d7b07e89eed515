/*
 * Finds the preview page among the engine's DevTools targets and opens a session on it, reusing
 * what the shared record already holds. attach_cdp_target copies the record under its lock, does
 * the slow network steps without that lock, then locks again to store each result. A session id
 * has meaning only on the connection that made it, so the two are dropped together and the
 * connection is compared again before an id is stored.
 */
#include "preview/cdp/attach.hpp"

#include <mutex>

#include "platform/web_origin.hpp"
#include "preview/picks.hpp"

namespace quelt_lib::preview {

namespace json = core::json;

namespace {

core::Result<CdpConnection> connect_endpoint(PreviewState& state) {
  auto version = cdp_http_get(state.cdpPort, "/json/version");
  if (!version) return core::fail(version.error());
  const std::string* url = json::string_member(*version, "webSocketDebuggerUrl");
  if (!url) return core::fail("CDP /json/version 缺少 webSocketDebuggerUrl");
  // The handler keeps this bare pointer and runs on the client's thread, so the PreviewState must
  // outlive that thread.
  PreviewState* statePointer = &state;
  return start_cdp_client(*url, [statePointer](const std::string& text) {
    dispatch_picker_console_message(*statePointer, text);
  });
}

core::Result<std::string> attach_page(PreviewState& state, const CdpConnection& connection, const std::string& url) {
  auto list = cdp_http_get(state.cdpPort, "/json/list");
  if (!list) return core::fail(list.error());
  auto targetId = find_cdp_target(*list, cdp_target_needle(url));
  if (!targetId) return core::fail(targetId.error());
  // With `flatten`, messages for the target share the one socket and are told apart by a top-level
  // sessionId, which is how cdp_request addresses the page afterwards.
  json::ordered_json params{{"targetId", *targetId}, {"flatten", true}};
  auto attached = cdp_request(connection, "Target.attachToTarget", std::move(params), std::nullopt);
  if (!attached) return core::fail(attached.error());
  const std::string* sessionId = json::string_member(*attached, "sessionId");
  if (!sessionId) return core::fail("attachToTarget 未返回 sessionId");
  // The engine sends Runtime.consoleAPICalled events only after this, and the picker's messages
  // arrive through them.
  auto enabled = cdp_request(connection, "Runtime.enable", json::ordered_json::object(), *sessionId);
  if (!enabled) return core::fail(enabled.error());
  return *sessionId;
}

}  // namespace

std::string cdp_target_needle(std::string_view url) {
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  }
  return std::string(url.substr(0, url.find('/')));
}

core::Result<std::string> find_cdp_target(const json::Value& list, const std::string& needle) {
  if (!list.is_array()) return core::fail("CDP /json/list 非数组");
  for (const json::Value& target : list.items()) {
    if (!target.is_object()) continue;
    const std::string* type = json::string_member(target, "type");
    const std::string* url = json::string_member(target, "url");
    // The needle may sit anywhere in the URL, so an app page carrying the preview's address in its
    // query would match too; the origin test below skips it.
    if (!type || *type != "page" || !url || url->find(needle) == std::string::npos) continue;
    if (platform::is_app_uri(*url)) continue;
    const std::string* id = json::string_member(target, "id");
    if (!id) return core::fail("target 无 id");
    return *id;
  }
  return core::fail("CDP 找不到预览页面 target（url 含 " + needle + "）");
}

std::optional<CdpSession> attach_cdp_target(PreviewState& state) {
  // Held to the end, so a second caller waits and then finds the stored connection and session
  // instead of making its own. It is taken before the shared lock, and that order must stay.
  std::lock_guard serial(*state.attachMu);
  std::optional<CdpConnection> connection;
  std::optional<std::string> sessionId;
  std::string url;
  {
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    // The old session id goes with the dead connection; left in place, it would be paired with the
    // new connection below.
    if (s.cdpClient && s.cdpClient->closed()) {
      s.cdpClient.reset();
      s.cdpSessionId.reset();
    }
    if (!s.cdpOffered) return std::nullopt;
    connection = s.cdpClient;
    sessionId = s.cdpSessionId;
    url = s.url;
  }
  if (!connection) {
    auto made = connect_endpoint(state);
    if (!made) return std::nullopt;
    connection = *made;
    std::lock_guard lock(state.shared->mu);
    // Stored before the attach, so if the page is not found yet, the next call keeps this
    // connection and repeats only the attach.
    state.shared->value.cdpClient = connection;
  }
  if (!sessionId) {
    auto attached = attach_page(state, *connection, url);
    if (!attached) return std::nullopt;
    sessionId = *attached;
    std::lock_guard lock(state.shared->mu);
    PreviewShared& s = state.shared->value;
    // A new window made meanwhile dropped this connection; its session is not the new page's.
    if (!s.cdpClient || !s.cdpClient->same_as(*connection)) return std::nullopt;
    s.cdpSessionId = sessionId;
  }
  return CdpSession{*connection, *sessionId};
}

}  // namespace quelt_lib::preview
