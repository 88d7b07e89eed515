// net's WebSocket connections, both roles, with the fuzzer's bytes as the peer's side of a socket
// pair: the upgrade request (server role) or the upgrade answer (client role), then frames of any
// kind, fragments, controls and a close. The peer writes everything, ends its sending and drains
// what we send; the connection must then end on its own, deliver only whole UTF-8 texts no longer
// than its limit, and never wait past its limits.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "net/websocket.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace ws = ql::net::ws;

constexpr size_t kMaxMessage = 4096;

// The answer a server gives to a key (the handshake's SHA-1 and base64).
std::string accept_for(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
  return ql::core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The peer: as a server, first reads our upgrade request and puts the answer to its key where
// the input says "$ACCEPT"; then writes the input, ends its side and reads until we close.
void peer(int fd, std::string input, bool answerKey) {
  std::string got;
  char buffer[4096];
  if (answerKey) {
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    std::string key;
    const std::string lower = ql::core::text::ascii_lower(got);
    if (size_t at = lower.find("sec-websocket-key:"); at != std::string::npos) {
      const size_t end = got.find("\r\n", at);
      key = std::string(ql::core::text::trim(std::string_view(got).substr(at + 18, end - at - 18)));
    }
    for (size_t at; (at = input.find("$ACCEPT")) != std::string::npos;) input.replace(at, 7, accept_for(key));
  }
  if (write_all(fd, input)) ::shutdown(fd, SHUT_WR);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

void drive(ws::Connection& connection, uint8_t flags) {
  if (flags & 2) (void)connection.send_text("hello", std::chrono::milliseconds(50));
  if (flags & 4) (void)connection.ping();
  // The peer's bytes are all there and its side has ended: each read finds a message or the end.
  for (int round = 0;; ++round) {
    ws::ReadResult got = connection.read(std::chrono::milliseconds(5000));
    switch (got.status) {
      case ws::ReadStatus::Message:
        if (got.message.data.size() > kMaxMessage) property_failed("a message over the limit was delivered");
        if (got.message.kind == ws::Kind::Text && !ql::core::text::is_valid_utf8(got.message.data)) {
          property_failed("a text message that is not UTF-8 was delivered");
        }
        if ((flags & 8) && round == 0) connection.close(ws::kCloseNormal, "bye");
        break;
      case ws::ReadStatus::TimedOut: property_failed("a read waits with the peer's bytes all there");
      case ws::ReadStatus::Closed:
      case ws::ReadStatus::Failed:
        if (connection.is_open()) property_failed("an ended connection says it is open");
        if (connection.send_text("late")) property_failed("a send after the end succeeded");
        return;
    }
  }
}

}  // namespace

int websocket_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t flags = in.take_byte();
  const bool client = (flags & 1) != 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) property_failed("no socket pair");
  ql::core::UniqueFd ours(pair[0]);
  ql::core::UniqueFd theirs(pair[1]);
  auto started = ql::core::spawn_named("fuzz-ws-peer", [fd = theirs.get(), input = std::string(in.rest()), client] {
    peer(fd, input, client);
  });
  if (!started) property_failed("no peer thread", started.error());
  {
    ql::core::Result<std::unique_ptr<ws::Connection>> connection = ql::core::fail("");
    if (client) {
      ws::ConnectOptions options;
      options.name = "fuzz-ws";
      options.maxMessage = kMaxMessage;
      options.handshakeLimit = std::chrono::milliseconds(2000);
      connection = ws::connect_socket(std::move(ours), "127.0.0.1:9", "/path?q=1", options);
    } else {
      ws::AcceptOptions options;
      options.name = "fuzz-ws";
      options.maxMessage = kMaxMessage;
      options.handshakeLimit = std::chrono::milliseconds(2000);
      options.check = [](const ql::core::http::RequestHead& head) -> std::optional<ql::core::http::Reply> {
        if (head.target == "/refuse") return ql::core::http::Reply{403, {}, "no"};
        return std::nullopt;
      };
      connection = ws::accept(std::move(ours), "", options);
    }
    if (connection) drive(**connection, flags);
  }
  started->join();
  return 0;
}

}  // namespace quelt_fuzz
