// A small blocking HTTP/1.1 client for 127.0.0.1: the relays must finish one exchange with the
// running application within a hard time limit, without pulling in a full HTTP stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/http_header.hpp"
#include "core/result.hpp"

namespace quelt_lib::core::http {

struct Request {
  std::string method = "GET";
  std::string target = "/";      // origin form: path and optional "?query"
  std::vector<Header> headers;   // Host, Content-Length and Connection: close are added
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // chunked bodies are decoded
  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// One exchange on a fresh connection to 127.0.0.1:`port`; `limit` bounds the whole of it, connect
// included. The reply is read until the peer closes or Content-Length / the last chunk is reached.
// Fails on refusal, time-out, a malformed reply, a reply larger than `max_reply` bytes, and on a
// target or header that holds bytes a request line or header cannot carry.
Result<Response> loopback_request(uint16_t port, const Request& request,
                                  std::chrono::milliseconds limit,
                                  size_t max_reply = 16 << 20);

// A connection to 127.0.0.1 kept between requests (sent with "Connection: keep-alive"), for a
// caller that makes many small calls: each reply is read to its end as loopback_request reads it,
// and `limit` bounds each call. A reused connection that fails before any byte of its reply (the
// server closed it while it waited) is opened again once and the request sent on the new one, so
// only requests that may be sent twice go this way. One call at a time.
class KeptLoopbackConnection {
 public:
  Result<Response> request(uint16_t port, const Request& request, std::chrono::milliseconds limit,
                           size_t max_reply = 16 << 20);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Writes `bytes` as they are on a fresh connection to 127.0.0.1:`port` and reads until the peer
// closes. Connecting is bounded by `connect_limit`; each send and receive wait by `io_timeout`
// (SO_SNDTIMEO / SO_RCVTIMEO). Fails on refusal, any write or read error, a time-out, or more than
// `max_reply` bytes.
Result<std::string> raw_loopback_exchange(uint16_t port, std::string_view bytes,
                                          std::chrono::milliseconds connect_limit,
                                          std::chrono::milliseconds io_timeout,
                                          size_t max_reply = 64 << 20);

// `value` with every byte that `keep` refuses written as %XX (upper-case hex).
std::string percent_encode(std::string_view value, bool (*keep)(unsigned char));

// A query value as it may stand in a request target: unchanged when it holds only letters,
// digits and "-._~!$'()*,;:@/?"; every other byte (space, controls, '#', '&', '=', '+', '%',
// non-ASCII …) percent-encoded, so that a value cannot end the target or add a parameter.
std::string encode_query_value(std::string_view value);

}  // namespace quelt_lib::core::http
