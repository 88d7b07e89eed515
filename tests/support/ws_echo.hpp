// WebSocket servers of the tests' own on 127.0.0.1, on src/net's server side: one that echoes
// every message (the text "bye" makes it close the connection instead), and one that hands
// each accepted connection to the test (a relay the test plays by hand).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/websocket.hpp"
#include "support/scripted_http.hpp"

namespace quelt_test {

class WsServer {
 public:
  enum class Mode { Echo, Hand };
  explicit WsServer(Mode mode = Mode::Echo);
  ~WsServer();
  uint16_t port() const { return acceptor_.port(); }
  std::string url(const std::string& path = "/") const;

  // Hand mode: the next accepted connection, or null after `limit`.
  std::shared_ptr<quelt_lib::net::ws::Connection> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The upgrade requests' targets and raw heads as they came, in accept order.
  std::vector<std::string> targets() const;
  std::vector<std::vector<quelt_lib::core::http::Header>> request_headers() const;
  size_t accepted() const;
  // Waits until `count` upgrades were accepted; false after `limit`.
  bool wait_accepted(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void serve(int fd, int stopFd);

  Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::shared_ptr<quelt_lib::net::ws::Connection>> handed_;
  std::vector<std::shared_ptr<quelt_lib::net::ws::Connection>> kept_;
  std::vector<std::string> targets_;
  std::vector<std::vector<quelt_lib::core::http::Header>> headers_;
  bool stopping_ = false;
  LoopbackAcceptor acceptor_;  // last: stopped first
};

}  // namespace quelt_test
