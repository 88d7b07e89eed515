// An HTTP server on 127.0.0.1 for tests: records what clients send and answers as scripted, so
// that relays and clients can be checked against a real socket without leaving the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quelt_test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string raw;  // every byte received, head and body
  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// One answer chosen by a handler: a reply with a status, a body and headers, or the connection
// closed without one, or held open without one.
struct HandlerReply {
  enum class Kind { Answer, Close, Stall, Raw };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw;  // Raw: written as it is
  static HandlerReply json(int status, std::string body) {
    HandlerReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HandlerReply of(Kind kind) {
    HandlerReply r;
    r.kind = kind;
    return r;
  }
  static HandlerReply close() { return of(Kind::Close); }
  static HandlerReply stall() { return of(Kind::Stall); }
  static HandlerReply bytes(std::string raw) {
    HandlerReply r = of(Kind::Raw);
    r.raw = std::move(raw);
    return r;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<HandlerReply(const RecordedRequest&)>;

  // Binds 127.0.0.1 on `port` (0: a free one) and serves until destroyed; answers 200 "{}" until
  // told otherwise. Throws std::runtime_error when the port cannot be bound.
  explicit LoopbackServer(uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // How the following requests are answered; each request is read and recorded first.
  void answer(int status, std::string body, std::string content_type = "application/json");
  void answer_chunked(int status, std::vector<std::string> chunks);
  void answer_raw(std::string bytes);  // written as they are, then the connection is closed
  void stall();                        // never answer; the connection stays open until the client goes
  void close_without_answer();
  // Each request is answered by what the handler returns; it runs on the connection's thread.
  void handle(Handler handler);
  // The head of a 200 reply without a length, then one byte of body every `every`, without end.
  void trickle(std::chrono::milliseconds every);
  // Each following reply (of every kind) waits this long after the request was read.
  void delay(std::chrono::milliseconds wait);
  // Requests for exactly this target (path and query) take the script set by `set_up` from now
  // on, the others the general one: `set_up` is called with this server and whatever it scripts
  // (answer, stall …) lands on the target.
  template <class F>
  void on_target(std::string target, F&& set_up) {
    std::lock_guard<std::mutex> serial(route_mu_);
    set_routing(std::move(target));
    set_up(*this);
    set_routing({});
  }

  std::vector<RecordedRequest> requests() const;

 private:
  enum class Mode { Answer, Raw, Stall, Close, Trickle, Handle };
  struct Script {
    Mode mode = Mode::Answer;
    std::string bytes;  // the whole reply for Answer and Raw
    std::chrono::milliseconds every{0};  // Trickle
    std::shared_ptr<Handler> handler = nullptr;  // Handle
  };

  void accept_loop();
  void serve(int fd);
  void set_script(Script s);
  void set_routing(std::string target);

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes every waiting thread at shutdown
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  Script script_;
  std::map<std::string, Script> routes_;
  std::chrono::milliseconds delay_{0};
  std::mutex route_mu_;  // one on_target at a time
  std::string routing_;  // the target being scripted, or empty
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
};

// A port of 127.0.0.1 that refuses connections: bound but never listened on, so no one else can
// take it while the test runs.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quelt_test
