// One HTTP exchange with the model gateway (or whatever base URL the user configured), through
// libcurl: any method, headers and body, a connect limit and a limit on each wait for data,
// redirects followed, loopback never through a proxy. Every status is a reply; only transport
// failures are errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_header.hpp"
#include "core/result.hpp"

namespace quelt_lib::wrenko {

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<core::http::Header> headers;
  std::optional<std::string> body;  // none: sent without a body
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
};

// The client library's one-time set-up; http_send does it on first use. A caller about to send
// from threads it starts does it first, on its own long-lived thread: the set-up leaves OpenSSL
// state with the thread that runs it, and a thread that ends after OpenSSL's clean-up at exit
// (a server stopping in the background) would leak it.
void http_global_init();

// Fails with the client's one-line description of a transport failure (refused, time limit, TLS,
// name resolution, redirect loop …).
core::Result<HttpReply> http_send(const HttpExchange& exchange, const HttpLimits& limits);

}  // namespace quelt_lib::wrenko
