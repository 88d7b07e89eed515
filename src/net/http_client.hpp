// One HTTP exchange with a remote server (the model gateway, an image provider, whatever base URL
// the user set), through libcurl: any method, headers and body, a connect limit, a limit on each
// wait for data and, optionally, on the whole exchange and on the body, a bounded number of
// redirects, an explicit proxy or none, loopback never through a proxy. Every status is a reply;
// only transport failures are errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_header.hpp"
#include "core/result.hpp"

namespace quelt_lib::net {

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<core::http::Header> headers;
  std::optional<std::string> body;  // none: sent without a body
  // The proxy URL ("http://…", "socks5://…"), "" for a direct connection. None: libcurl's own
  // choice from the proxy variables (loopback still direct).
  std::optional<std::string> proxy = std::nullopt;
  // Redirects are followed only while scheme, host and port stay those of `url`; the first one
  // that would leave is the reply. For requests that carry a credential meant for that host.
  bool redirectsKeepOrigin = false;
  // False: a redirect is the reply, whatever its target.
  bool followRedirects = true;
};

struct HttpReply {
  long status = 0;
  std::vector<core::http::Header> headers;  // of the final answer, after redirects
  std::string body;
  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;  // longest wait without any data arriving
  // Connect, send, head and body together; none: only the two limits above.
  std::optional<std::chrono::milliseconds> total = std::nullopt;
  // Body bytes kept; one byte more ends the exchange as BodyTooLarge. None: no cap.
  std::optional<size_t> maxBody = std::nullopt;
  long maxRedirects = 10;
};

enum class HttpFailure {
  None,
  Transport,     // refused, reset before a status, name resolution, TLS, any time limit …
  BodyRead,      // after the status: the body broke off
  BodyTooLarge,  // more than maxBody bytes of body
};

// One exchange as it ended: the reply (as far as it came) and, when it failed, how and the
// client's one-line description.
struct HttpOutcome {
  HttpReply reply;
  HttpFailure failure = HttpFailure::None;
  std::string error;
  bool ok() const { return failure == HttpFailure::None; }
};

// The client library's one-time set-up; http_send does it on first use. A caller about to send
// from threads it starts does it first, on its own long-lived thread: the set-up leaves OpenSSL
// state with the thread that runs it, and a thread that ends after OpenSSL's clean-up at exit
// (a server stopping in the background) would leak it.
void http_global_init();

// Whether libcurl's URL parser takes `url` as a proxy address (any scheme, host required); its
// description otherwise.
core::Status check_proxy_url(const std::string& url);

// Scheme, host (lower case) and port (the scheme's default when none is written) of an absolute
// URL, or nothing when libcurl's URL parser refuses it.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// multipart/form-data bodies: text fields, file parts and the closing line, appended to `body`.
void multipart_add_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value);
void multipart_add_file(std::string& body, std::string_view boundary, std::string_view name,
                        std::string_view fileName, std::string_view contentType, std::string_view bytes);
void multipart_close(std::string& body, std::string_view boundary);

HttpOutcome http_exchange(const HttpExchange& exchange, const HttpLimits& limits);

// The same, failing with the client's one-line description of a transport failure (refused, time
// limit, TLS, name resolution, redirect loop …) or "响应超过 <n> 字节" past the body cap.
core::Result<HttpReply> http_send(const HttpExchange& exchange, const HttpLimits& limits);

}  // namespace quelt_lib::net
