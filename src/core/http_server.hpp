// A small HTTP/1.1 server for the local services (Boost.Beast, kept out of this header). One
// network thread reads requests concurrently, each within its own time and body limits, so a slow
// or huge client holds up nobody; complete requests are handed, in the order they completed (small
// bodies first, when so configured), to one handler thread. The wait in front of that thread is
// bounded (requests and body bytes) and a request whose client has gone is dropped unhandled, so
// a flood cannot delay the others for long. A request may be answered on any thread; every
// answer closes its connection, unless its handler takes the socket over to serve it kept alive
// (serve_kept_alive). Only a program that starts a server links Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/http_header.hpp"
#include "core/result.hpp"

namespace quelt_lib::core::http {

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are added
  std::string body;
};

// One request and the way back to its client. Answer it once with respond(); dropping it
// unanswered closes the connection.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;  // as sent: nothing decoded
  // In the order sent.
  virtual const std::vector<Header>& headers() const = 0;
  // The first header whose name equals `name` ignoring ASCII case; "" when there is none.
  virtual std::string header(std::string_view name) const = 0;
  virtual const std::string& body() const = 0;
  // The body was longer than its path's limit; `body()` is then empty and the handler chooses
  // the answer (413, or none).
  virtual bool body_too_large() const = 0;
  // Later calls do nothing; a reply the client no longer takes is dropped.
  virtual void respond(Reply reply) = 0;
  // Takes the connection over instead of answering: the server forgets it, and its socket comes
  // back (blocking, close-on-exec) for the caller to serve on. Empty once answered or taken, or
  // when the exchange has no socket of its own. Bytes the client sent after this request are not
  // kept: such a client sends its next request only once this one is answered.
  virtual UniqueFd take_socket() { return UniqueFd(); }

  // The target up to its first '?'.
  std::string_view path() const;
};

// A request as far as its head: what a server may refuse it for before its body is read.
struct RequestHead {
  std::string method;
  std::string target;  // as sent: nothing decoded
  std::vector<Header> headers;
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

// A limit of zero is no limit.
struct ServerOptions {
  // Loopback unless a caller has a reason (the phone gateway) to listen elsewhere.
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string name = "quelt-http";  // of the handler thread; the network thread adds "-io"
  // The whole request, head and body, must arrive within this from the connection's start; then
  // the connection is closed unanswered.
  std::chrono::milliseconds requestLimit{3000};
  // The longest wait for the client's next bytes, while reading a request or while it takes a
  // reply.
  std::chrono::milliseconds idleLimit{0};
  // The whole reply must be taken within this.
  std::chrono::milliseconds replyLimit{5000};
  // The body limit for a request path; 1 MiB when not given.
  std::function<size_t(std::string_view path)> bodyLimit;
  // Requests with a body of at most this many bytes are handed out before larger ones (each in
  // the order they completed): a large body costs its handler more, and must not keep the small
  // ones waiting behind it.
  size_t smallBodyLimit = 0;
  // Complete requests waiting for the handler, small and large each; one more is answered 429 at
  // once.
  size_t queueLimit = 0;
  // Body bytes being read or waiting for the handler, per share: each route group has one for
  // bodies of at most smallBodyLimit bytes (by their Content-Length) and one for the rest, so that
  // neither another route nor large bodies can crowd out small ones. A small body counts as its
  // bytes arrive, so heads alone hold nothing of its share, and is answered 429 (read no further)
  // when they would pass the limit; a larger one counts what it announced (one of unknown length
  // its path's limit) and is answered 429 before its body is read.
  size_t bytesInFlightLimit = 0;
  // The route group (0 .. byteShares-1) whose share a path's bodies count against; one group when
  // not given, and a larger number counts as the last.
  std::function<size_t(std::string_view path)> byteShare;
  size_t byteShares = 1;
  // Called on the network thread once a head has arrived: a reply is sent at once, the body is
  // not read and the handler never sees the request. Keep it quick and free of locks.
  std::function<std::optional<Reply>(const RequestHead& head)> screen;
  // Called on the handler thread, one request at a time.
  std::function<void(std::shared_ptr<Exchange>)> handle;
};

class Server {
 public:
  // Binds options.address; fails with the bind error's text. Serving starts with run().
  static Result<std::unique_ptr<Server>> bind(ServerOptions options);
  virtual ~Server() = default;

  virtual uint16_t port() const = 0;
  // Starts the network and handler threads and returns; fails when a thread cannot start.
  virtual Status run() = 0;
  // Stops accepting, waits until every request handed out has been answered or dropped, and
  // ends both threads. A server that is never stopped lives until the process ends.
  virtual void stop() = 0;
};

// Requests served one after another on a taken socket, on the calling thread, the connection kept
// open between them: `first` (the request the socket was taken with) is answered first. A later
// request must arrive whole within requestLimit of its first byte, its body within bodyLimit (else
// 413 and the end); between requests the wait is at most idleLimit. `screen` refuses a head as
// the server's does (that answer ends the connection); `handle` answers each request, and one it
// leaves unanswered ends the connection, as does a client asking to close. Returns when the
// connection ends.
struct KeptAliveOptions {
  std::chrono::milliseconds idleLimit{30000};
  std::chrono::milliseconds requestLimit{3000};
  std::chrono::milliseconds replyLimit{5000};
  size_t bodyLimit = size_t{1} << 20;
  std::function<std::optional<Reply>(const RequestHead& head)> screen;
  std::function<void(Exchange&)> handle;
};
void serve_kept_alive(UniqueFd socket, const Exchange& first, const KeptAliveOptions& options);

// Stops `server` without making the caller wait (stop() runs on a thread of its own): it stops
// accepting at once, a request being handled is still answered, and the server is destroyed
// when that is done.
void stop_in_background(std::unique_ptr<Server> server);

}  // namespace quelt_lib::core::http
