// The tunnel link's binary frames: one WebSocket message each, a kind byte, the stream id
// (32 bits, big-endian) and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt_lib::tunnel {

enum FrameKind : uint8_t {
  REQ_HEAD = 0x01,
  REQ_BODY = 0x02,
  REQ_END = 0x03,
  REQ_ABORT = 0x04,
  RESP_HEAD = 0x10,
  RESP_BODY = 0x11,
  RESP_END = 0x12,
  RESP_ERROR = 0x13,
  WS_OPEN = 0x20,
  WS_DATA = 0x22,
  WS_CLOSE = 0x23,
  PAUSE = 0x30,
  RESUME = 0x31,
};

inline constexpr size_t kFrameHeaderSize = 5;

// The 5 bytes of a frame without payload.
std::string send_tunnel_frame_header(uint8_t kind, uint32_t id);
std::string tunnel_frame(uint8_t kind, uint32_t id, std::string_view payload);

struct TunnelFrame {
  uint8_t kind = 0;
  uint32_t id = 0;
  std::string_view payload;  // into the message read
};

// None for a message shorter than the header.
std::optional<TunnelFrame> read_tunnel_frame(std::string_view message);

}  // namespace quelt_lib::tunnel
