#include "net/proxy.hpp"

#include "core/text.hpp"
#include "net/http_client.hpp"

namespace quelt_lib::net {

namespace text = core::text;

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0.0.0.0" || host.starts_with("127.") ||
         host.ends_with(".localhost");
}

}  // namespace

std::string_view proxy_password(std::string_view url) {
  size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view user = authority.substr(0, at);
  size_t colon = user.find(':');
  return colon == std::string_view::npos ? std::string_view{} : user.substr(colon + 1);
}

TargetHost target_host(std::string_view url) {
  std::string_view s = text::trim(url);
  std::string_view scheme;
  std::string_view rest = s;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    scheme = s.substr(0, sep);
    rest = s.substr(sep + 3);
  }
  TargetHost target;
  target.https = scheme.size() == 5 && text::ascii_lower(scheme) == "https";
  std::string_view authority = rest.substr(0, rest.find_first_of("#/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    host = authority.substr(0, authority.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  target.host = text::ascii_lower(host);
  return target;
}

std::string mask_proxy_password(std::string_view url) {
  std::string_view password = proxy_password(url);
  if (password.empty()) return std::string(url);
  const size_t at = static_cast<size_t>(password.data() - url.data());
  return std::string(url.substr(0, at)) + "***" + std::string(url.substr(at + password.size()));
}

core::Result<std::string> parse_proxy_url(std::string_view input) {
  std::string_view s = without_trailing_slashes(text::trim(input));
  if (s.empty()) return std::string();
  std::string result;
  if (size_t sep = s.find("://"); sep == std::string_view::npos) {
    result = "http://" + std::string(s);
  } else {
    std::string_view rest = without_trailing_slashes(text::trim(s.substr(sep + 3)));
    if (rest.empty()) return core::fail("代理地址格式不合法：" + mask_proxy_password(s));
    const std::string scheme = text::ascii_lower(s.substr(0, sep));
    std::string mapped;
    if (scheme == "http" || scheme == "https") mapped = "http";
    else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") mapped = "socks5";
    else if (scheme == "socks4" || scheme == "socks4a") mapped = scheme;
    else return core::fail("不支持的代理协议 " + scheme + "://（仅支持 http://、socks5://、socks4://）");
    result = mapped + "://" + std::string(rest);
  }
  if (core::Status checked = check_proxy_url(result); !checked) {
    return core::fail("代理地址格式不合法（" + mask_proxy_password(s) + "）：" + checked.error());
  }
  return result;
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  if (host.empty()) return false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = text::ascii_lower(text::trim(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      if (host.find('.') == std::string_view::npos) return true;
      continue;
    }
    if (entry.find('/') == std::string::npos) entry = entry.substr(0, entry.find(':'));
    std::string_view domain = entry;
    if (domain.starts_with("*.")) domain.remove_prefix(2);
    else if (domain.starts_with('.')) domain.remove_prefix(1);
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

SystemProxySettings parse_system_proxy_text(std::string_view textIn) {
  SystemProxySettings out;
  bool inExceptions = false;
  size_t start = 0;
  while (start < textIn.size()) {
    size_t end = textIn.find('\n', start);
    if (end == std::string_view::npos) end = textIn.size();
    std::string_view line = textIn.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    const size_t colon = line.find(':');
    if (inExceptions) {
      if (line == "}") {
        inExceptions = false;
      } else if (colon != std::string_view::npos) {
        std::string_view value = text::trim(line.substr(colon + 1));
        if (!value.empty()) out.exceptions.emplace_back(value);
      }
    } else if (line.starts_with("ExceptionsList") && line.find('{') != std::string_view::npos) {
      inExceptions = true;
    } else if (colon != std::string_view::npos) {
      out.keys[std::string(text::trim(line.substr(0, colon)))] = std::string(text::trim(line.substr(colon + 1)));
    }
  }
  return out;
}

std::optional<std::string> system_proxy_url(const std::map<std::string, std::string>& keys, std::string_view enableKey,
                                            std::string_view hostKey, std::string_view portKey, std::string_view scheme) {
  auto value = [&](std::string_view key) -> std::string {
    auto it = keys.find(std::string(key));
    return it == keys.end() ? std::string() : it->second;
  };
  const std::string host = value(hostKey);
  const std::string port = value(portKey);
  if (value(enableKey) != "1" || host.empty() || port.empty() || port == "0") return std::nullopt;
  return std::string(scheme) + "://" + host + ":" + port;
}

core::Result<std::optional<ProxyChoice>> choose_proxy(const TargetHost& target, std::string_view setting,
                                                     const EnvLookup& env,
                                                     const std::function<std::string()>& systemText) {
  using Choice = std::optional<ProxyChoice>;
  if (is_local_host(target.host)) return Choice{};
  if (!text::trim(setting).empty()) {
    std::string url = QUELT_TRY(parse_proxy_url(setting));
    return Choice{ProxyChoice{std::move(url), kLabelManual}};
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    std::optional<std::string> list = env(name);
    if (list && !text::trim(*list).empty() && no_proxy_matches(target.host, *list)) return Choice{};
  }
  const char* order[] = {target.https ? "HTTPS_PROXY" : "HTTP_PROXY", target.https ? "https_proxy" : "http_proxy",
                         "ALL_PROXY", "all_proxy"};
  for (const char* name : order) {
    std::optional<std::string> value = env(name);
    if (!value || text::trim(*value).empty()) continue;
    if (auto url = parse_proxy_url(*value)) return Choice{ProxyChoice{std::move(*url), kLabelEnvironment}};
  }

  const SystemProxySettings system = parse_system_proxy_text(systemText());
  if (!system.exceptions.empty()) {
    std::string joined;
    for (const std::string& e : system.exceptions) joined += (joined.empty() ? "" : ",") + e;
    if (no_proxy_matches(target.host, joined)) return Choice{};
  }
  struct Candidate {
    const char* enable;
    const char* host;
    const char* port;
    const char* scheme;
  };
  const Candidate https{"HTTPSEnable", "HTTPSProxy", "HTTPSPort", "http"};
  const Candidate http{"HTTPEnable", "HTTPProxy", "HTTPPort", "http"};
  const Candidate socks{"SOCKSEnable", "SOCKSProxy", "SOCKSPort", "socks5"};
  for (const Candidate& c : {target.https ? https : http, target.https ? http : https, socks}) {
    std::optional<std::string> url = system_proxy_url(system.keys, c.enable, c.host, c.port, c.scheme);
    if (!url) continue;
    auto parsed = parse_proxy_url(*url);
    if (!parsed) return Choice{};
    return Choice{ProxyChoice{std::move(*parsed), kLabelSystem}};
  }
  return Choice{};
}

}  // namespace quelt_lib::net
