// A WebSocket peer of the tests' own on loopback: plain sockets and hand-made frames, so that a
// test can send what Beast would never send and see every byte our side answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace quelt_test {

// One frame as it goes on the wire; masked with a fixed key when `masked`.
std::string frame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);
// A close frame's payload: the code, then the reason.
std::string close_payload(uint16_t code, std::string_view reason = {});

struct Frame {
  bool fin = true;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
  uint16_t close_code() const;
};

// A listener on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener();
  uint16_t port() const { return port_; }
  // The next connection (blocking, close-on-exec); an empty fd after `limit`.
  quelt_lib::core::UniqueFd accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  quelt_lib::core::UniqueFd fd_;
  uint16_t port_ = 0;
};

class RawPeer {
 public:
  explicit RawPeer(quelt_lib::core::UniqueFd fd) : fd_(std::move(fd)) {}
  // A blocking connection to 127.0.0.1:`port`, its receive buffer set first when `receiveBuffer`.
  static RawPeer connect(uint16_t port, int receiveBuffer = 0);

  int fd() const { return fd_.get(); }
  void write(std::string_view bytes);
  // Writes without blocking as much of `bytes` as the socket takes now.
  size_t write_some(std::string_view bytes);
  // Bytes up to and including the first "\r\n\r\n"; "" when they did not come within `limit`.
  std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next frame; none when it did not come whole within `limit` or the peer closed.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next frame that is not a ping or pong.
  std::optional<Frame> read_data_or_close(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The peer has closed the TCP connection (a read sees its end) within `limit`.
  bool sees_end(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  bool fill(size_t want, std::chrono::steady_clock::time_point deadline);

  quelt_lib::core::UniqueFd fd_;
  std::string buffered_;
};

// The upgrade request a browser would send for `target`, with a fixed key.
std::string upgrade_request(std::string_view target = "/ws", std::string_view extra_headers = "");

}  // namespace quelt_test
