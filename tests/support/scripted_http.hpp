// A local server of scripted raw HTTP answers for the tunnel's stream workers: each connection
// is read up to the end of its request (head and Content-Length body), recorded byte for byte,
// and answered with the scripted pieces as they are, with pauses between them. Also the plain
// loopback acceptor it runs on, which the WebSocket echo server shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt_test {

// Accepts on a free port of 127.0.0.1 and runs `serve` on a thread per connection (which owns
// and closes the socket); the destructor stops accepting, wakes every waiting connection and
// joins them all.
class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int fd, int stopFd)>;
  explicit LoopbackAcceptor(Serve serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
  uint16_t port() const { return port_; }

 private:
  Serve serve_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// Waits for readable bytes on `fd` (or the stop signal) and appends them; false at the end.
bool read_more(int fd, int stopFd, std::string& buf, std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

struct ScriptPiece {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
};

class ScriptedHttpServer {
 public:
  // After the pieces: close the connection, or hold it open until the client goes.
  enum class After { Close, Hold };
  explicit ScriptedHttpServer(std::vector<ScriptPiece> answer = {}, After after = After::Close);
  uint16_t port() const { return acceptor_.port(); }

  void set_answer(std::vector<ScriptPiece> answer, After after = After::Close);
  // Every byte received so far, one string per connection in accept order.
  std::vector<std::string> received() const;
  size_t connections() const;
  // Waits until connection `index` has sent at least `bytes` bytes (or `limit` passes).
  std::string wait_received(size_t index, size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void serve(int fd, int stopFd);

  mutable std::mutex mu_;
  std::vector<ScriptPiece> answer_;
  After after_ = After::Close;
  std::vector<std::string> received_;
  LoopbackAcceptor acceptor_;  // last: stopped first
};

}  // namespace quelt_test
