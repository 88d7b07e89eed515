// A small HTTP/1.1 listener on 127.0.0.1 for the local services that agents reach (Boost.Beast).
// One network thread reads requests concurrently, each within a time limit and a body limit
// chosen by its path, so a slow or huge client holds up nobody; complete requests are handed, in
// the order they completed, to one handler thread. A route answers on any thread; every answer
// closes its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::hooks {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<HttpHeader> headers;  // Content-Length and Connection are added
  std::string body;
};

// One request and the way back to its client. Answer it once with respond(); dropping it
// unanswered closes the connection.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;  // as sent: nothing decoded
  // The first header whose name equals `name` ignoring ASCII case; "" when there is none.
  virtual std::string header(std::string_view name) const = 0;
  virtual const std::string& body() const = 0;
  // The body was longer than its path's limit; `body()` is then empty.
  virtual bool body_too_large() const = 0;
  // Later calls do nothing; a reply the client no longer takes is dropped.
  virtual void respond(HttpReply reply) = 0;

  // The target up to its first '?'.
  std::string_view path() const;
};

struct HttpListenerOptions {
  uint16_t port = 0;  // 0: any free port
  std::string name = "quelt-http";  // of the handler thread; the network thread adds "-io"
  // The whole request, head and body, must arrive within this; then the connection is closed.
  std::chrono::milliseconds readLimit{3000};
  std::chrono::milliseconds writeLimit{5000};
  // The body limit for a request path.
  std::function<size_t(std::string_view path)> bodyLimit;
  // Called on the handler thread, one request at a time.
  std::function<void(std::shared_ptr<HttpExchange>)> handle;
};

class HttpListener {
 public:
  // Binds 127.0.0.1; fails with the bind error's text. Serving starts with run().
  static core::Result<std::unique_ptr<HttpListener>> bind(HttpListenerOptions options);
  virtual ~HttpListener() = default;

  virtual uint16_t port() const = 0;
  // Starts the network and handler threads and returns; fails when a thread cannot start.
  virtual core::Status run() = 0;
  // For tests: stops accepting, waits until every request handed out has been answered or
  // dropped, and ends both threads. A listener that is never stopped lives until the process ends.
  virtual void stop() = 0;
};

}  // namespace quelt_lib::hooks
