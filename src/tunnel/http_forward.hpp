// Relayed HTTP: the request head written for the local server, and the local response decoded
// into a head frame, body frames and an end frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::tunnel {

inline constexpr const char* kRefusedHead = "请求头含有不允许的内容";

// One "name: value" line per string (a string, or each string of an array); nothing for other
// values.
void append_tunnel_header_lines(std::string& text, std::string_view name, const core::json::Value& value);

// The request head for 127.0.0.1:`port` from the relay's object: method (default GET), url
// (default "/") and the headers but Host, Connection and Proxy-Connection, then our Host and
// "Connection: close". Refused (nothing may reach the local server) when a field would let the
// relay's text be read as more than one request: see check_tunnel_request.
core::Result<std::string> build_tunnel_request_head(const core::json::Value& request, uint16_t port);
// The same for a WebSocket upgrade: Host and Origin become the local server's own.
core::Result<std::string> build_tunnel_upgrade_request(const core::json::Value& request, uint16_t port);

enum class ResponseBodyMode { Pending, ContentLength, Chunked, UntilClose };

// A local response head longer than this is answered RESP_ERROR.
inline constexpr size_t kMaxResponseHead = size_t{64} << 10;

struct TunnelResponseState {
  ResponseBodyMode mode = ResponseBodyMode::Pending;
  uint64_t remaining = 0;
  std::string chunk_buffer;
  std::string head_buffer;
  bool head_sent = false;
  bool ended = false;
  bool gone = false;  // a frame could not be queued: the session has gone
};

// Queues one frame; false when the session has gone.
using TunnelFrameSink = std::function<bool(std::string frame)>;

// Bytes read from the local socket, head first.
void feed_tunnel_response(TunnelResponseState& state, std::string_view bytes, uint32_t id, const TunnelFrameSink& queue);
// Bytes after the head.
void stream_tunnel_response_body(TunnelResponseState& state, std::string_view bytes, uint32_t id,
                                 const TunnelFrameSink& queue);
// The local side ended: RESP_END after a head, RESP_ERROR before one, nothing once ended.
void finish_tunnel_response(TunnelResponseState& state, uint32_t id, const TunnelFrameSink& queue);

}  // namespace quelt_lib::tunnel
