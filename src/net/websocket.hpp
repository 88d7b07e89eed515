// WebSocket connections on Boost.Beast (kept out of this header), both roles: a server side made
// from a TCP socket someone else accepted (bytes it already read included), and a client side
// that connects to a ws:// or wss:// URL. A caller sees whole messages and adds only its own
// framing.
//
// The I/O of a connection runs on whichever thread waits on it: a reader inside read() does the
// socket work itself, so a reply reaches it without a thread hand-off (and a send whose socket has
// room goes out on the sender's thread). Once no caller has waited for 2 ms, the connection's own
// network thread (named after Options::name) takes over, so pings are answered, keep-alives sent
// and queued messages written while nobody reads. No wait holds a lock. Calls:
// - read() from one thread at a time (the connection's reader);
// - send(), close(), is_open(), queued_bytes() and request() from any thread, at any time;
// - the destructor once no other call is running.
// The connection keeps exactly one read outstanding until Options::receiveQueueBytes of messages
// wait for the reader, and starts the next one when the reader takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/http_header.hpp"
#include "core/http_server.hpp"
#include "core/result.hpp"

namespace quelt_lib::net::ws {

enum class Kind { Text, Binary };

struct Message {
  Kind kind = Kind::Text;
  std::string data;  // text: UTF-8, checked on arrival
};

// The close codes we send; a peer may send any.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

struct CloseReason {
  uint16_t code = 0;  // 1005 (none given) when the close frame carried no code
  std::string reason;
};

struct Options {
  std::string name = "quelt-ws";  // of the network thread
  // A message longer than this is refused: the connection is closed with 1009 and the read fails
  // with kTooBigError.
  size_t maxMessage = size_t{16} << 20;
  // Messages queued for sending and not yet written, in payload bytes. send() waits for room (up
  // to its own limit) and then fails with kQueueFullError, so a peer that reads slowly holds at
  // most this much of ours (or one message, when a single one is larger).
  size_t sendQueueBytes = size_t{4} << 20;
  // Messages received and not yet taken by read(); past this the connection stops reading, so the
  // peer's sends wait in TCP instead of our memory. At most this plus one message is held.
  size_t receiveQueueBytes = size_t{1} << 20;
  // The opening handshake, and our close until the peer answers it.
  std::chrono::milliseconds handshakeLimit{5000};
  // Zero: none. Otherwise, after this long without a byte from the peer a ping goes out, and when
  // as long again passes without one the connection is dropped (read() fails with "timed out").
  std::chrono::milliseconds keepAlive{0};
};

// The Server field of our handshake answers (101 and refusals).
inline constexpr const char* kServerName = "Quelt";

// Texts of failures a caller may compare against.
inline constexpr const char* kClosedError = "WebSocket 连接已关闭";
inline constexpr const char* kQueueFullError = "WebSocket 发送队列已满";
inline constexpr const char* kTooBigError = "WebSocket 消息过大";

enum class ReadStatus {
  Message,   // `message` holds the next message
  TimedOut,  // nothing complete within the limit; a message part way in is kept for the next read
  Closed,    // the closing handshake ended: `close` holds the peer's code and reason
  Failed,    // protocol error, message too big, connection lost: `error` says which
};

struct ReadResult {
  ReadStatus status = ReadStatus::TimedOut;
  Message message;
  CloseReason close;
  std::string error;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  // An open connection is closed with 1001 (going away), waiting at most 500 ms (or
  // handshakeLimit, if shorter) for the peer's answer; then the network thread ends.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next message, waiting at most `limit`. Once the connection has ended every read returns
  // how it ended (after the messages that arrived before).
  ReadResult read(std::chrono::milliseconds limit);

  // Makes the read() waiting now, or else the next one, return TimedOut at once: a reader that
  // also serves a queue of its own is woken when something is queued there. Any thread.
  void interrupt_read();

  // Queues a message; it is written in the order queued. Waits at most `wait` for room in the
  // send queue, then fails with kQueueFullError; fails with kClosedError once close() was called
  // or the connection ended.
  core::Status send(Message message, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  core::Status send_text(std::string text, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  core::Status send_binary(std::string bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Starts the closing handshake after the messages already queued and returns at once; later
  // sends fail. read() then returns Closed once the peer answers (or Failed after
  // handshakeLimit). A second call, or one after the end, does nothing.
  void close(uint16_t code = kCloseNormal, std::string reason = {});

  // Sends a Ping now, ahead of queued messages (a caller's own keep-alive on its own clock); one
  // at a time: a second call while one is on its way does nothing. Fails once the connection is
  // closing or has ended.
  core::Status ping();
  // Ping and pong frames received so far: control frames never reach read(), but they show that
  // the peer is alive.
  uint64_t control_frames_received() const;

  // Replaces Options::maxMessage for every message whose first frame header is read from now on
  // (a server that lets an unauthenticated peer send only small ones). Any thread but the drive's.
  void set_max_message(size_t bytes);
  // A reader that refills the send queue itself: once a write brings the queued bytes from above
  // `bytes` to `bytes` or fewer, the read waiting then returns TimedOut at once, as after
  // interrupt_read(). 0 (the default) turns it off. Any thread.
  void set_send_low_water(size_t bytes);

  // Neither side has begun to close and the connection has not failed.
  bool is_open() const;
  size_t queued_bytes() const;
  // Server side: the upgrade request as it came. Client side: empty.
  const core::http::RequestHead& request() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct AcceptOptions : Options {
  // Called on accept()'s thread with the upgrade request before it is accepted: a reply refuses it
  // (sent as it is, then the socket is closed) and accept() fails.
  std::function<std::optional<core::http::Reply>(const core::http::RequestHead&)> check;
};

// The server side of a socket already accepted (a blocking or non-blocking TCP socket of either
// family), whose first bytes the caller may already have read: `alreadyRead` are taken as the
// start of the upgrade request. Waits for the handshake, at most handshakeLimit. A request that
// is no upgrade is answered 426 and fails.
core::Result<std::unique_ptr<Connection>> accept(core::UniqueFd socket, std::string alreadyRead,
                                                 const AcceptOptions& options);

struct ConnectOptions : Options {
  // Sent with the upgrade request (Origin, Authorization …); Host and the WebSocket fields are
  // ours.
  std::vector<core::http::Header> headers;
  // wss://: a PEM file of certificate authorities trusted besides the system's store.
  std::filesystem::path extraCaFile;
};

// Connects to a ws:// or wss:// URL (host, port, path and query) and completes the handshake, all
// within handshakeLimit. wss:// sends the host name (SNI) and checks the certificate chain against
// the system's store and the name against the URL's host; a failed check fails the connect. A
// refused upgrade fails with its status.
core::Result<std::unique_ptr<Connection>> connect(std::string_view url, const ConnectOptions& options);

// The client side over a stream socket already connected (plain, no TLS): the upgrade request for
// `target` with `host` as its Host field, within handshakeLimit. Tests drive a peer through it.
core::Result<std::unique_ptr<Connection>> connect_socket(core::UniqueFd socket, std::string host, std::string target,
                                                         const ConnectOptions& options);

}  // namespace quelt_lib::net::ws
