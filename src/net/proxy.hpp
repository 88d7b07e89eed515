// Which proxy a request to a remote host takes: a setting the user typed, else the exclusion and
// proxy variables, else the desktop's proxy settings; loopback targets always go direct. Pure:
// the variables and the desktop's text are handed in. The addresses come out in the form the
// HTTP client's `proxy` takes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::net {

inline constexpr const char* kLabelManual = "手动代理";
inline constexpr const char* kLabelEnvironment = "环境变量代理";
inline constexpr const char* kLabelSystem = "系统代理";

struct TargetHost {
  std::string host;  // lower case
  bool https = false;
};
TargetHost target_host(std::string_view url);

// Checks and normalises a proxy address; "" means no proxy. Passwords show as "***" in its errors.
core::Result<std::string> parse_proxy_url(std::string_view text);

// The password of "scheme://user:password@host…", or empty.
std::string_view proxy_password(std::string_view url);
// The URL with the password of its user part as "***".
std::string mask_proxy_password(std::string_view url);

// Whether a lower-case host is excluded by a NO_PROXY-style list.
bool no_proxy_matches(std::string_view host, std::string_view list);

// The desktop proxy text read into its keys (a later line wins) and its exception entries.
struct SystemProxySettings {
  std::map<std::string, std::string> keys;
  std::vector<std::string> exceptions;
};
SystemProxySettings parse_system_proxy_text(std::string_view text);

// One candidate from the keys: "<scheme>://<host>:<port>" when enabled with a host and a port.
std::optional<std::string> system_proxy_url(const std::map<std::string, std::string>& keys, std::string_view enableKey,
                                            std::string_view hostKey, std::string_view portKey, std::string_view scheme);

struct ProxyChoice {
  std::string url;    // normalised; "" connects directly
  std::string label;  // one of the three labels
};
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// First match wins: local targets, the setting, the exclusion variables, the proxy variables in
// order, the desktop's settings (asked only when the choice gets that far). None: direct.
core::Result<std::optional<ProxyChoice>> choose_proxy(const TargetHost& target, std::string_view setting,
                                                     const EnvLookup& env,
                                                     const std::function<std::string()>& systemText);

}  // namespace quelt_lib::net
