/*
 * Answers the front end's calls about phone pairing, relay state, published tabs and queues, and
 * terminal snapshots. A command body takes its states and arguments from the call, copies or
 * replaces shared values inside short lock scopes, and then builds its JSON answer or a frame for
 * the phones. Publishing stores the new value first and broadcasts afterwards. Unbinding replaces
 * the pairing before it restarts the links, since they have to register under the new one.
 */
#include "mobile/commands.hpp"

#include "core/text.hpp"
#include "ipc/command_table.hpp"
#include "mobile/creds.hpp"
#include "mobile/frames.hpp"
#include "mobile/lan_addresses.hpp"
#include "mobile/published.hpp"
#include "mobile/relay_link.hpp"
#include "state/app_state.hpp"
#include "state/shell_app.hpp"
#include "tunnel/tunnel_start.hpp"

namespace quelt_lib::mobile {

namespace {

namespace json = core::json;
using json::ordered_json;

// The key list given to `each` and the branches below belong together: the last `else` takes
// whatever is left, so a key added to the list without its own branch would land in
// `worktreeBranch`.
MobileSessionMeta read_session_meta(const json::Value& v) {
  json::RecordReader reader(v, "struct MobileSessionMeta");
  MobileSessionMeta meta;
  reader.each({"tabId", "sessionId", "projectPath", "title", "status", "model", "worktreePath", "worktreeBranch"},
              [&](std::string_view key, const json::Value& value) {
                std::string text = json::read_string(value);
                if (key == "tabId") meta.tabId = std::move(text);
                else if (key == "sessionId") meta.sessionId = std::move(text);
                else if (key == "projectPath") meta.projectPath = std::move(text);
                else if (key == "title") meta.title = std::move(text);
                else if (key == "status") meta.status = std::move(text);
                else if (key == "model") meta.model = std::move(text);
                else if (key == "worktreePath") meta.worktreePath = std::move(text);
                else meta.worktreeBranch = std::move(text);
              });
  // Checked after the pass over the members. `model`, `worktreePath` and `worktreeBranch` are left
  // out because a session may lack them; they then keep their defaults.
  reader.require({"tabId", "sessionId", "projectPath", "title", "status"});
  return meta;
}

MobileQueueItem read_queue_item(const json::Value& v) {
  json::RecordReader reader(v, "struct MobileQueueItem");
  MobileQueueItem item;
  reader.each({"text", "sendAt"}, [&](std::string_view key, const json::Value& value) {
    if (key == "text") {
      item.text = json::read_string(value);
    } else if (!value.is_null()) {
      // A null `sendAt` counts as an absent one and leaves the field at its default.
      // `inbound_queue_add` writes that same null for an item without a time.
      item.sendAt = json::read_u64(value);
    }
  });
  reader.require({"text"});
  return item;
}

std::shared_ptr<MobileState> mobile_state(CommandCall& call) { return call.state<MobileState>("state"); }

// The settings a command reads, copied under the configuration lock alone.
struct GatewaySettings {
  bool enabled = false;
  uint16_t port = 0;
  bool relayEnabled = false;
  std::string relayUrl;
  bool tunnelEnabled = false;
};

// Returns copies, so callers use the settings without holding the configuration lock.
GatewaySettings gateway_settings(AppState& app) {
  std::lock_guard lock(app.config.mu);
  const Settings& s = app.config.value.settings;
  // Filled by position: the order must match the fields of GatewaySettings, and two swapped bools
  // would still compile.
  return {s.mobileEnabled, s.mobilePort, s.mobileRelayEnabled, s.mobileRelayUrl, s.tunnelEnabled};
}

// The settings, connection count, online flag and error are read one after another under separate
// locks, so the answer is not a snapshot of a single moment.
CommandResult mobile_status_command(CommandCall& call) {
  auto state = mobile_state(call);
  const GatewaySettings settings = gateway_settings(*call.state<AppState>("app"));
  size_t connCount;
  {
    std::lock_guard lock(state->clients->mu);
    connCount = state->clients->value.size();
  }
  const bool relayOnline = state->hostOnline->load();
  std::string relayError;
  {
    std::lock_guard lock(state->relayError->mu);
    relayError = state->relayError->value;
  }
  ordered_json out;
  out["enabled"] = settings.enabled;
  out["port"] = settings.port;
  // More than a read: on a machine that was never paired this creates the token, saves it and
  // moves the pairing epoch on. `mobile_room` below likewise creates a missing room.
  out["token"] = mobile_token();
  out["localIps"] = list_lan_addresses(system_ipv4_addresses());
  out["connCount"] = connCount;
  out["relayEnabled"] = settings.relayEnabled;
  out["relayUrl"] = settings.relayUrl;
  out["relayRoom"] = mobile_room();
  out["relayOnline"] = relayOnline;
  // Why the host link is down, as its last attempt ended; empty while online or not yet tried.
  out["relayError"] = relayOnline || !settings.relayEnabled ? std::string() : relayError;
  return out;
}

// Turns the relay's WebSocket address into the web address a phone opens, with room and token as
// query parameters. Without a configured relay the answer is an empty string, not a failure.
CommandResult mobile_relay_pairing_url_command(CommandCall& call) {
  std::string url(core::text::trim(gateway_settings(*call.state<AppState>("app")).relayUrl));
  if (url.empty()) return ordered_json("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The search resumes behind the inserted text, so a replacement is never scanned again. It
  // matches anywhere in the address, not just at its start, and is case-sensitive.
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
      url.replace(at, from.size(), to);
    }
  };
  replace_all("wss://", "https://");
  replace_all("ws://", "http://");
  const std::string room = mobile_room();
  const std::string token = mobile_token();
  // Both are empty only when the pairing file cannot be read right now. Failing here keeps a link
  // without credentials from being shown; a later call may succeed.
  if (room.empty() || token.empty()) return core::fail(kPairingUnreadable);
  return ordered_json(url + "/?room=" + room + "&token=" + token);
}

// Every session ends with the old pairing (its epoch moves on); the links register anew at once,
// under the new room and token, rather than stay in the old room until their next attempt. A
// mobile.json that stays behind is answered as a failure, after the pairing has moved on anyway.
CommandResult mobile_unbind_command(CommandCall& call) {
  auto state = mobile_state(call);
  const core::Status forgotten = unpair_mobile_creds();
  // Shared by every exit, so a file that could not be deleted is reported whichever way the
  // command ends.
  const auto answer = [&]() -> CommandResult {
    if (!forgotten) return core::fail(forgotten.error());
    return null_answer();
  };
  std::shared_ptr<AppState> app;
  try {
    app = call.state<AppState>("app");
  } catch (const StateError&) {
    return answer();  // no settings: no relay to move
  }
  const GatewaySettings settings = gateway_settings(*app);
  if (!settings.relayEnabled) return answer();
  // The registered handles supply the rest; the two states this call already resolved take
  // precedence over theirs.
  GatewayHandles handles = registered_handles();
  handles.mobile = state;
  handles.app = app;
  restart_relay_links(handles, settings.relayUrl);
  if (platform::App* shell = shell_app(); shell && settings.tunnelEnabled) tunnel::restart_tunnel_link(*shell);
  return answer();
}

CommandResult mobile_publish_sessions_command(CommandCall& call) {
  auto state = mobile_state(call);
  // Parsed before the lock is taken: a malformed list throws here and leaves the previously
  // published one in place.
  std::vector<MobileSessionMeta> sessions = call.arg_with("sessions", read_session_metas);
  {
    std::lock_guard lock(state->sessions->mu);
    state->sessions->value = std::move(sessions);
  }
  GatewayHandles handles = registered_handles();
  handles.mobile = state;
  // Runs after the lock on the sessions is released, so neither building the frame nor sending it
  // holds up other users of the list.
  broadcast_to_mobile(*state, sessions_frame(handles));
  return null_answer();
}

CommandResult mobile_publish_queues_command(CommandCall& call) {
  auto state = mobile_state(call);
  MobileQueues queues = call.arg_with("queues", read_mobile_queues);
  {
    std::lock_guard lock(state->queues->mu);
    state->queues->value = std::move(queues);
  }
  broadcast_to_mobile(*state, queues_frame(*state));
  return null_answer();
}

// Hands a terminal's contents to one connection only, the one named by `connId`, rather than
// broadcasting them.
CommandResult mobile_snapshot_command(CommandCall& call) {
  auto state = mobile_state(call);
  const uint64_t connId = call.arg<uint64_t>("connId");
  const std::string tabId = call.arg<std::string>("tabId");
  const std::string data = call.arg<std::string>("data");
  // Held across the send, so the connection cannot leave the table between lookup and use. A phone
  // that has gone in the meantime is no error: the data is dropped and the answer is still null.
  std::lock_guard lock(state->clients->mu);
  if (auto it = state->clients->value.find(connId); it != state->clients->value.end()) {
    it->second->send_text(snapshot_frame(tabId, data));
  }
  return null_answer();
}

}  // namespace

std::vector<MobileSessionMeta> read_session_metas(const json::Value& v) {
  return json::read_list<MobileSessionMeta>(v, read_session_meta);
}

// One bad item throws out of the whole read, so the caller never gets a partly filled map.
MobileQueues read_mobile_queues(const json::Value& v) {
  MobileQueues out;
  for (const json::Member& m : json::read_map(v)) {
    out[m.key] = json::read_list<MobileQueueItem>(m.value, read_queue_item);
  }
  return out;
}

void install_mobile_commands() {
  install_command_body("mobile_status", mobile_status_command);
  install_command_body("mobile_relay_pairing_url", mobile_relay_pairing_url_command);
  install_command_body("mobile_unbind", mobile_unbind_command);
  install_command_body("mobile_publish_sessions", mobile_publish_sessions_command);
  install_command_body("mobile_publish_queues", mobile_publish_queues_command);
  install_command_body("mobile_snapshot", mobile_snapshot_command);
  // The state is looked up at this moment, so what the broadcast receives depends on whether
  // MobileState has been registered by then.
  install_mobile_broadcast(app_registry().try_get<MobileState>());
}

}  // namespace quelt_lib::mobile
