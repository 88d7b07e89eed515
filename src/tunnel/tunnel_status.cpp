#include "tunnel/tunnel_status.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "state/app_state.hpp"
#include "tunnel/tunnel_state.hpp"

namespace quelt_lib::tunnel {

namespace {

bool listed(const std::vector<std::string>& list, const std::string& subdomain) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return core::text::ascii_iequals(s, subdomain); });
}

std::vector<std::string> copy_of(SubdomainList& list) {
  std::lock_guard lock(list.mu);
  return list.value;
}

}  // namespace

std::string tunnel_base_domain(std::string_view url) {
  url = core::text::trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  url = url.substr(0, url.find('/'));
  return std::string(url.substr(0, url.find(':')));
}

TunnelStatus tunnel_status_snapshot(AppState& app, TunnelState& link) {
  TunnelStatus st;
  std::string relayUrl;
  std::vector<TunnelMapping> mappings;
  {
    std::lock_guard lock(app.config.mu);
    const Settings& s = app.config.value.settings;
    st.enabled = s.tunnelEnabled;
    st.relayEnabled = s.mobileRelayEnabled;
    st.secretSet = !s.tunnelSecret.empty();
    relayUrl = s.mobileRelayUrl;
    mappings = s.tunnelMappings;
  }
  st.online = link.online->load();
  const std::vector<std::string> active = copy_of(*link.active);
  const std::vector<std::string> conflicts = copy_of(*link.conflicts);
  st.baseDomain = tunnel_base_domain(relayUrl);
  for (TunnelMapping& m : mappings) {
    const bool counted = st.online && m.enabled;
    const bool conflict = counted && listed(conflicts, m.subdomain);
    const bool isActive = counted && !conflict && listed(active, m.subdomain);
    std::string url = st.baseDomain.empty() ? std::string() : "https://" + m.subdomain + "." + st.baseDomain + "/";
    st.entries.push_back({std::move(m.id), std::move(m.subdomain), m.localPort, m.enabled, isActive, conflict, std::move(url)});
  }
  return st;
}

core::json::ordered_json serialize_tunnel_mapping_status(const TunnelMappingStatus& e) {
  return {{"id", e.id},         {"subdomain", e.subdomain}, {"localPort", e.localPort}, {"enabled", e.enabled},
          {"active", e.active}, {"conflict", e.conflict},   {"url", e.url}};
}

core::json::ordered_json to_json(const TunnelStatus& status) {
  return {{"enabled", status.enabled},
          {"relayEnabled", status.relayEnabled},
          {"online", status.online},
          {"secretSet", status.secretSet},
          {"baseDomain", status.baseDomain},
          {"entries", core::json::array_of(status.entries, serialize_tunnel_mapping_status)}};
}

}  // namespace quelt_lib::tunnel
