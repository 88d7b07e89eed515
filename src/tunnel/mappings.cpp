/*
 * Validates and applies edits to the tunnel mappings, the master switch and the secret, all kept
 * in the application settings. Each public edit prepares its input first, then passes a lambda to
 * change(), which runs it under the configuration lock, saves, restarts the link and answers a
 * fresh status. Port and name conflicts are checked inside that lambda, so the settings they
 * compare against cannot change before the write.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "config/config.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "state/app_state.hpp"
#include "state/service_ports.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"

namespace quelt_lib::tunnel {

namespace {

// Compared after lowercasing, so entries must be lowercase: "API" becomes "api" and is refused.
constexpr std::array<std::string_view, 10> kReserved = {"ns",  "www",   "api",     "ftp", "ns1",
                                                        "ns2", "mail",  "relay",   "healthz", "internal"};

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Disabled mappings count too, so a switched-off mapping keeps its subdomain reserved. An update
// passes its own id, which lets it keep its name while changing the port.
bool taken_by_other(const Settings& s, const std::string& subdomain, const std::string* exceptId) {
  return std::any_of(s.tunnelMappings.begin(), s.tunnelMappings.end(), [&](const TunnelMapping& m) {
    return (exceptId == nullptr || m.id != *exceptId) && core::text::ascii_iequals(m.subdomain, subdomain);
  });
}

// The pointer refers into the vector: use it only under the configuration lock and before mappings
// are added or erased.
TunnelMapping* find_mapping(Settings& s, const std::string& id) {
  auto it = std::find_if(s.tunnelMappings.begin(), s.tunnelMappings.end(), [&](const TunnelMapping& m) { return m.id == id; });
  return it == s.tunnelMappings.end() ? nullptr : &*it;
}

// The list checks and the change, run under the configuration lock; an error changes nothing.
using Edit = std::function<core::Status(Settings&)>;

// The shared frame of every change: lock, check and change, save, read the switches, release,
// restart, answer. A failed save answers its text and keeps the change in memory.
core::Result<TunnelStatus> change(AppState& app, TunnelState& link, const Edit& edit) {
  // Copied out under the lock because the restart runs after its release. It is read after the
  // edit, so a flipped master switch counts in the same call; with mobileRelayEnabled off it stays
  // false either way.
  bool start = false;
  {
    std::lock_guard lock(app.config.mu);
    Settings& s = app.config.value.settings;
    // There is no rollback here, so an edit must finish its checks before its first write. An
    // error returns before the save and the restart.
    QUELT_TRY(edit(s));
    QUELT_TRY(save_config_json(app.config.value));
    start = s.mobileRelayEnabled && s.tunnelEnabled;
  }
  restart_tunnel_link(app, link, start);
  return tunnel_status_snapshot(app, link);
}

// Checks that need no lock, in order: the prefix, then the port.
core::Result<std::string> checked_input(std::string_view subdomain, uint64_t localPort) {
  std::string normalised = QUELT_TRY(validate_tunnel_subdomain(subdomain));
  // Checked at 64 bits, before callers narrow the value: 65537 cast to uint16_t would pass as port
  // 1.
  if (localPort == 0 || localPort > 65535) return core::fail(kBadLocalPort);
  return normalised;
}

}  // namespace

core::Result<std::string> validate_tunnel_subdomain(std::string_view text) {
  std::string s = core::text::ascii_lower(core::text::trim(text));
  // The empty test comes first because front() and back() need a character. " My-App " gives
  // "my-app"; "-app" and a 64-character name are refused.
  const bool valid = !s.empty() && s.size() <= 63 && letter_or_digit(s.front()) && letter_or_digit(s.back()) &&
                     std::all_of(s.begin(), s.end(), [](char c) { return letter_or_digit(c) || c == '-'; }) &&
                     std::find(kReserved.begin(), kReserved.end(), s) == kReserved.end();
  if (!valid) return core::fail(kBadSubdomain);
  return s;
}

// `settings` is read without locking here; the edits call it with the lock held.
bool is_internal_service_port(const AppState& app, const Settings& settings, uint16_t port) {
  // The services keep the ports they bound, whatever the settings say now: both count.
  const uint16_t running[] = {app.hookPort.load(), bound_service_ports().mobile.load(),
                              bound_service_ports().imagen.load()};
  const bool listening = std::find(std::begin(running), std::end(running), port) != std::end(running);
  return listening || port == settings.hookPort || port == settings.imagen.port || port == settings.mobilePort ||
         (port >= kDevtoolsFirstPort && port <= kDevtoolsLastPort);
}

core::Result<TunnelStatus> tunnel_add_mapping(AppState& app, TunnelState& link, std::string_view subdomain,
                                              uint64_t localPort) {
  std::string sub = QUELT_TRY(checked_input(subdomain, localPort));
  const auto port = static_cast<uint16_t>(localPort);
  return change(app, link, [&](Settings& s) -> core::Status {
    if (is_internal_service_port(app, s, port)) return core::fail(kInternalPort);
    if (taken_by_other(s, sub, nullptr)) return core::fail(kSubdomainTaken);
    s.tunnelMappings.push_back({core::uuid_v4(), sub, port, true});
    return {};
  });
}

core::Result<TunnelStatus> tunnel_update_mapping(AppState& app, TunnelState& link, const std::string& id,
                                                 std::string_view subdomain, uint64_t localPort) {
  std::string sub = QUELT_TRY(checked_input(subdomain, localPort));
  const auto port = static_cast<uint16_t>(localPort);
  return change(app, link, [&](Settings& s) -> core::Status {
    if (is_internal_service_port(app, s, port)) return core::fail(kInternalPort);
    if (taken_by_other(s, sub, &id)) return core::fail(kSubdomainTaken);
    // Looked up last, so an unknown id with a taken subdomain answers kSubdomainTaken, not
    // kNoSuchMapping.
    TunnelMapping* m = find_mapping(s, id);
    if (m == nullptr) return core::fail(kNoSuchMapping);
    m->subdomain = sub;
    m->localPort = port;
    return {};
  });
}

core::Result<TunnelStatus> tunnel_remove_mapping(AppState& app, TunnelState& link, const std::string& id) {
  return change(app, link, [&](Settings& s) -> core::Status {
    // An unknown id erases nothing and is no error: the save and restart still follow.
    std::erase_if(s.tunnelMappings, [&](const TunnelMapping& m) { return m.id == id; });
    return {};
  });
}

core::Result<TunnelStatus> tunnel_toggle_mapping(AppState& app, TunnelState& link, const std::string& id, bool enabled) {
  return change(app, link, [&](Settings& s) -> core::Status {
    TunnelMapping* m = find_mapping(s, id);
    if (m == nullptr) return core::fail(kNoSuchMapping);
    m->enabled = enabled;
    return {};
  });
}

core::Result<TunnelStatus> tunnel_set_master_switch(AppState& app, TunnelState& link, bool enabled) {
  return change(app, link, [&](Settings& s) -> core::Status {
    s.tunnelEnabled = enabled;
    return {};
  });
}

core::Result<TunnelStatus> tunnel_set_secret(AppState& app, TunnelState& link, std::string_view secret) {
  // Only the ends are trimmed; text of whitespace alone is stored as an empty secret.
  std::string trimmed(core::text::trim(secret));
  return change(app, link, [&](Settings& s) -> core::Status {
    s.tunnelSecret = trimmed;
    return {};
  });
}

}  // namespace quelt_lib::tunnel
