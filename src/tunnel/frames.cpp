/*
 * Packs and unpacks a frame as a fixed header followed by the payload; both directions use the
 * same byte order for the id.
 */
#include "tunnel/frames.hpp"

namespace quelt_lib::tunnel {

std::string send_tunnel_frame_header(uint8_t kind, uint32_t id) { return tunnel_frame(kind, id, {}); }

std::string tunnel_frame(uint8_t kind, uint32_t id, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  out.push_back(static_cast<char>(kind));
  // Highest byte first: id 0x01020304 is written as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::optional<TunnelFrame> read_tunnel_frame(std::string_view message) {
  if (message.size() < kFrameHeaderSize) return std::nullopt;
  TunnelFrame f;
  f.kind = static_cast<uint8_t>(message[0]);
  // The cast keeps a byte above 0x7f from being sign-extended into the id.
  for (size_t i = 1; i < kFrameHeaderSize; ++i) f.id = (f.id << 8) | static_cast<uint8_t>(message[i]);
  f.payload = message.substr(kFrameHeaderSize);
  return f;
}

}  // namespace quelt_lib::tunnel
