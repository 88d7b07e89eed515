// What the phone sees of the tunnels and the five changes it may make: each change edits the
// settings' mappings or master switch, saves the configuration and answers the new status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::tunnel {

struct TunnelState;

struct TunnelMappingStatus {
  std::string id;
  std::string subdomain;
  uint16_t localPort = 0;
  bool enabled = false;
  bool active = false;
  bool conflict = false;
  std::string url;  // "https://<subdomain>.<baseDomain>/"
};

struct TunnelStatus {
  bool enabled = false;
  bool relayEnabled = false;
  bool online = false;
  bool secretSet = false;
  std::string baseDomain;  // the relay address's host
  std::vector<TunnelMappingStatus> entries;
};

inline constexpr const char* kBadLocalPort = "本地端口需为 1-65535";
inline constexpr const char* kSubdomainTaken = "该子域名前缀已存在";
inline constexpr const char* kNoSuchMapping = "映射不存在";
inline constexpr const char* kBadSubdomain = "子域名前缀只能由小写字母、数字和连字符组成，且不能以连字符开头或结尾";

// The host of a relay address ("wss://relay.example:443/x" → "relay.example"); "" when none.
std::string relay_base_domain(std::string_view relayUrl);

TunnelStatus tunnel_status_snapshot(AppState& app, TunnelState& link);
core::Result<TunnelStatus> tunnel_add_mapping(AppState& app, TunnelState& link, const std::string& subdomain,
                                              uint64_t localPort);
core::Result<TunnelStatus> tunnel_update_mapping(AppState& app, TunnelState& link, const std::string& id,
                                                 const std::string& subdomain, uint64_t localPort);
core::Result<TunnelStatus> tunnel_remove_mapping(AppState& app, TunnelState& link, const std::string& id);
core::Result<TunnelStatus> tunnel_toggle_mapping(AppState& app, TunnelState& link, const std::string& id, bool enabled);
core::Result<TunnelStatus> tunnel_set_master_switch(AppState& app, TunnelState& link, bool enabled);

// Keys in declaration order.
core::json::ordered_json to_json(const TunnelStatus& status);

}  // namespace quelt_lib::tunnel
