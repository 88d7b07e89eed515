/*
 * Speaks WebSocket over plain sockets, with frames built and parsed by hand. Listener takes
 * connections in and RawPeer::connect opens them. RawPeer's reads go through fill, which collects
 * bytes in buffered_ until a head or frame is whole; sees_end alone reads the socket directly.
 * Bytes beyond the current item stay buffered, so a head and the frames behind it may arrive
 * together.
 */
#include "support/raw_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/loopback.hpp"
#include "support/test_ports.hpp"

namespace quelt_test {

namespace core = quelt_lib::core;

namespace {

constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline still
// allows one immediate check.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

// The opcode is not checked, so invalid frames can be built as well. The length takes the shortest
// of three forms: a masked payload of 300 bytes gets 0xFE (mask bit and 126), then 0x01 0x2C, then
// the four key bytes.
std::string frame(uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const uint8_t maskBit = masked ? 0x80 : 0;
  const size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t(n) >> shift) & 0xff);
  }
  if (!masked) return out + std::string(payload);
  out.append(reinterpret_cast<const char*>(kMask), 4);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return out;
}

// High byte first: code 1000 becomes 0x03 0xE8. Neither the code nor the length of the reason is
// checked.
std::string close_payload(uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  return out + std::string(reason);
}

uint16_t Frame::close_code() const {
  // 1005 is the protocol's "no status received", a value that is not itself sent in a close frame.
  if (payload.size() < 2) return 1005;
  return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

Listener::Listener() {
  auto bound = bind_test_port(port_);
  if (!bound.ok()) throw std::runtime_error(bound.error());
  fd_ = std::move(*bound);
  // Listening starts before the constructor returns, so clients can connect before accept is
  // called.
  if (::listen(fd_.get(), 16) != 0) throw std::runtime_error("listen failed");
}

core::UniqueFd Listener::accept(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout and a poll error both end in the empty fd.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  return core::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

RawPeer RawPeer::connect(uint16_t port, int receiveBuffer) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connecting because the TCP window scale is settled in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  return RawPeer(std::move(fd));
}

void RawPeer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_.get(), POLLOUT, 0};
    ::poll(&p, 1, 5000);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. A full socket buffer leads back to the poll, so the call lasts until the peer
    // has made room for everything.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns 0 both when the socket is full and when the send fails.
size_t RawPeer::write_some(std::string_view bytes) {
  ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// want is the total size buffered_ must reach, not the number of new bytes. It may read more than
// that, and on failure whatever came stays buffered.
bool RawPeer::fill(size_t want, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (buffered_.size() < want) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::string RawPeer::read_head(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is buffered waits for any new data, after which the search
    // runs again.
    if (!fill(buffered_.size() + 1, deadline)) return "";
  }
  std::string head = buffered_.substr(0, end + 4);
  buffered_.erase(0, end + 4);
  return head;
}

// Nothing is removed from buffered_ until the whole frame is there, so a call that times out
// partway can be repeated without losing bytes. at moves past each header part: a masked frame of
// 300 bytes has 2 + 2 + 4 header bytes, and 308 in all are erased.
std::optional<Frame> RawPeer::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!fill(2, deadline)) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(buffered_[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0f;
  f.masked = (byte(1) & 0x80) != 0;
  uint64_t n = byte(1) & 0x7f;
  size_t at = 2;
  if (n == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    n = (uint64_t(byte(2)) << 8) | byte(3);
    at = 4;
  } else if (n == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | byte(i);
    at = 10;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (!fill(at + 4, deadline)) return std::nullopt;
    for (int i = 0; i < 4; ++i) key[i] = byte(at + i);
    at += 4;
  }
  if (!fill(at + n, deadline)) return std::nullopt;
  f.payload = buffered_.substr(at, n);
  if (f.masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  buffered_.erase(0, at + n);
  return f;
}

std::optional<Frame> RawPeer::read_data_or_close(std::chrono::milliseconds limit) {
  // One deadline for the whole loop, so a stream of pings cannot extend the limit. Pings are
  // dropped without a pong.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto f = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!f || (f->opcode != 0x9 && f->opcode != 0xA)) return f;
  }
}

// Reads and discards what still arrives, so frames of interest must be read before this call. A
// connection error such as a reset counts as the end too.
bool RawPeer::sees_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (true) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Each line in extra_headers must bring its own "\r\n", since the blank line that ends the head
// follows directly.
std::string upgrade_request(std::string_view target, std::string_view extra_headers) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra_headers) + "\r\n";
}

}  // namespace quelt_test
