/*
 * Builds the tunnel status from the settings and the link's state, and edits the mappings and the
 * master switch. Each edit is a small function handed to `change`, which locks the configuration,
 * applies it, saves, and answers the status under that same lock. Locks are taken in one order,
 * `config.mu` and then `link.mu`; code that holds the link's lock must not ask for the
 * configuration's.
 */
#include "tunnel/tunnel_status.hpp"

#include <algorithm>
#include <functional>

#include "config/config.hpp"
#include "core/ids.hpp"
#include "state/app_state.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib::tunnel {

namespace {

// 63 is the longest label DNS allows. "my-app2" passes; "-app", "app-" and "App" do not, since
// upper case is refused here and not converted.
bool valid_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The port comes as 64 bits so that it is checked before it is narrowed: 65537 would otherwise be
// stored as 1. `exceptId` names the mapping being edited, which may keep its own prefix. The port
// is checked first, so its error wins when both inputs are bad.
core::Status check_mapping(const std::vector<TunnelMapping>& mappings, const std::string& subdomain, uint64_t localPort,
                           const std::string& exceptId) {
  if (localPort < 1 || localPort > 65535) return core::fail(kBadLocalPort);
  if (!valid_subdomain(subdomain)) return core::fail(kBadSubdomain);
  // Disabled mappings count as well, so a prefix stays taken while its mapping is off and turning
  // it on again needs no check.
  for (const TunnelMapping& m : mappings) {
    if (m.id != exceptId && m.subdomain == subdomain) return core::fail(kSubdomainTaken);
  }
  return {};
}

// Called with the configuration locked.
TunnelStatus status_of(const Settings& s, TunnelState& link) {
  TunnelStatus st;
  st.enabled = s.tunnelEnabled;
  st.relayEnabled = s.mobileRelayEnabled;
  st.secretSet = !s.tunnelSecret.empty();
  st.baseDomain = relay_base_domain(s.mobileRelayUrl);
  // Held to the end, so that `online` and the flags of all entries come from one moment of the
  // link.
  std::lock_guard lock(link.mu);
  st.online = link.online;
  for (const TunnelMapping& m : s.tunnelMappings) {
    st.entries.push_back({m.id, m.subdomain, m.localPort, m.enabled, link.activeSubdomains.count(m.subdomain) > 0,
                          link.conflictingSubdomains.count(m.subdomain) > 0,
                          "https://" + m.subdomain + "." + st.baseDomain + "/"});
  }
  return st;
}

// Applies `change` to the settings and saves; the settings are left as they were when either fails.
core::Result<TunnelStatus> change(AppState& app, TunnelState& link, const std::function<core::Status(Settings&)>& edit) {
  std::lock_guard lock(app.config.mu);
  Config& live = app.config.value;
  // A full copy, because the edit works on the live settings and the save writes from them.
  Settings before = live.settings;
  // Nothing is restored on this path, so an edit must make all its checks before its first change.
  if (auto done = edit(live.settings); !done) return core::fail(done.error());
  if (auto saved = save_config_json(live); !saved) {
    live.settings = std::move(before);
    return core::fail(saved.error());
  }
  // Still under the lock, so the answer shows this edit and no later one.
  return status_of(live.settings, link);
}

// The pointer leads into the vector: adding or erasing a mapping invalidates it, and it must not
// be used after the lock is released.
TunnelMapping* find(Settings& s, const std::string& id) {
  auto it = std::find_if(s.tunnelMappings.begin(), s.tunnelMappings.end(), [&](const TunnelMapping& m) { return m.id == id; });
  return it == s.tunnelMappings.end() ? nullptr : &*it;
}

}  // namespace

std::string relay_base_domain(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path goes before the search for "@", so that one in a path or query is not taken for the
  // end of the user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // The colons of a bracketed IPv6 address are not port separators: "[::1]:81" gives "[::1]".
  // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

TunnelStatus tunnel_status_snapshot(AppState& app, TunnelState& link) {
  std::lock_guard lock(app.config.mu);
  return status_of(app.config.value.settings, link);
}

core::Result<TunnelStatus> tunnel_add_mapping(AppState& app, TunnelState& link, const std::string& subdomain,
                                              uint64_t localPort) {
  return change(app, link, [&](Settings& s) -> core::Status {
    QUELT_TRY(check_mapping(s.tunnelMappings, subdomain, localPort, ""));
    // A new mapping starts enabled under a fresh id. The cast loses nothing once check_mapping has
    // bounded the port.
    s.tunnelMappings.push_back({core::uuid_v4(), subdomain, static_cast<uint16_t>(localPort), true});
    return {};
  });
}

core::Result<TunnelStatus> tunnel_update_mapping(AppState& app, TunnelState& link, const std::string& id,
                                                 const std::string& subdomain, uint64_t localPort) {
  return change(app, link, [&](Settings& s) -> core::Status {
    TunnelMapping* m = find(s, id);
    if (!m) return core::fail(kNoSuchMapping);
    // Only reads the vector, so `m` stays valid for the two assignments after it.
    QUELT_TRY(check_mapping(s.tunnelMappings, subdomain, localPort, id));
    m->subdomain = subdomain;
    m->localPort = static_cast<uint16_t>(localPort);
    return {};
  });
}

core::Result<TunnelStatus> tunnel_remove_mapping(AppState& app, TunnelState& link, const std::string& id) {
  return change(app, link, [&](Settings& s) -> core::Status {
    if (!find(s, id)) return core::fail(kNoSuchMapping);
    std::erase_if(s.tunnelMappings, [&](const TunnelMapping& m) { return m.id == id; });
    return {};
  });
}

core::Result<TunnelStatus> tunnel_toggle_mapping(AppState& app, TunnelState& link, const std::string& id, bool enabled) {
  return change(app, link, [&](Settings& s) -> core::Status {
    TunnelMapping* m = find(s, id);
    if (!m) return core::fail(kNoSuchMapping);
    m->enabled = enabled;
    return {};
  });
}

core::Result<TunnelStatus> tunnel_set_master_switch(AppState& app, TunnelState& link, bool enabled) {
  return change(app, link, [&](Settings& s) -> core::Status {
    // The mappings keep their own flags, so switching on again brings back the same set.
    // lookup_tunnel_port reads this switch for every lookup.
    s.tunnelEnabled = enabled;
    return {};
  });
}

core::json::ordered_json to_json(const TunnelStatus& status) {
  // Made an array from the start, so that no mappings give [] and not null.
  core::json::ordered_json entries = core::json::ordered_json::array();
  for (const TunnelMappingStatus& e : status.entries) {
    entries.push_back({{"id", e.id}, {"subdomain", e.subdomain}, {"localPort", e.localPort}, {"enabled", e.enabled},
                       {"active", e.active}, {"conflict", e.conflict}, {"url", e.url}});
  }
  return {{"enabled", status.enabled}, {"relayEnabled", status.relayEnabled}, {"online", status.online},
          {"secretSet", status.secretSet}, {"baseDomain", status.baseDomain}, {"entries", entries}};
}

}  // namespace quelt_lib::tunnel
