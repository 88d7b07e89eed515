// What the tunnels page and a phone see of the tunnels, and the changes both may make: each
// change checks its input, edits the settings under the configuration lock, saves `config.json`,
// restarts the link with the lock released and answers the new status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {
struct AppState;
struct Settings;
}  // namespace quelt_lib

namespace quelt_lib::tunnel {

struct TunnelState;

struct TunnelMappingStatus {
  std::string id;
  std::string subdomain;
  uint16_t localPort = 0;
  bool enabled = false;
  bool active = false;
  bool conflict = false;
  std::string url;  // "https://<subdomain>.<baseDomain>/", or "" without a base domain
};

struct TunnelStatus {
  bool enabled = false;
  bool relayEnabled = false;
  bool online = false;
  bool secretSet = false;  // the secret itself never leaves the settings
  std::string baseDomain;
  std::vector<TunnelMappingStatus> entries;
};

inline constexpr const char* kBadSubdomain = "子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字";
inline constexpr const char* kBadLocalPort = "本地端口需为 1-65535";
inline constexpr const char* kInternalPort = "该端口为本应用内部服务端口，不能对外映射";
inline constexpr const char* kSubdomainTaken = "该子域名前缀已存在";
inline constexpr const char* kNoSuchMapping = "映射不存在";


// The base domain of a relay URL: trimmed, trailing "/" removed, one lower-case scheme removed,
// then the text before the first "/" and before the first ":".
std::string tunnel_base_domain(std::string_view relayUrl);

TunnelStatus tunnel_status_snapshot(AppState& app, TunnelState& link);
core::json::ordered_json serialize_tunnel_mapping_status(const TunnelMappingStatus& entry);
// The whole status, members in their declared order.
core::json::ordered_json to_json(const TunnelStatus& status);

// Trimmed (Unicode white space) and lower-cased; 1 to 63 of a-z, 0-9 and "-", a letter or digit
// at both ends, and not a reserved prefix.
core::Result<std::string> validate_tunnel_subdomain(std::string_view text);

// The hook server's, the image service's and the phone gateway's ports, both those they listen on
// now and those the settings name, and the DevTools range: publishing them would hand the
// application's own services to the internet. `settings` is read under the configuration lock by
// the caller.
bool is_internal_service_port(const AppState& app, const Settings& settings, uint16_t port);

core::Result<TunnelStatus> tunnel_add_mapping(AppState& app, TunnelState& link, std::string_view subdomain,
                                              uint64_t localPort);
core::Result<TunnelStatus> tunnel_update_mapping(AppState& app, TunnelState& link, const std::string& id,
                                                 std::string_view subdomain, uint64_t localPort);
// Removing an id that is not there is no error: the settings are saved and the link restarted.
core::Result<TunnelStatus> tunnel_remove_mapping(AppState& app, TunnelState& link, const std::string& id);
core::Result<TunnelStatus> tunnel_toggle_mapping(AppState& app, TunnelState& link, const std::string& id, bool enabled);
core::Result<TunnelStatus> tunnel_set_master_switch(AppState& app, TunnelState& link, bool enabled);
// Any text, stored trimmed; the empty text clears the secret.
core::Result<TunnelStatus> tunnel_set_secret(AppState& app, TunnelState& link, std::string_view secret);

}  // namespace quelt_lib::tunnel
