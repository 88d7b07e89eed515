/*
 * Serves scripted HTTP answers on loopback and records the bytes each connection sends.
 * LoopbackAcceptor runs one accepting thread and one thread per connection;
 * ScriptedHttpServer::serve runs on the latter, reads a request, plays the answer and goes on
 * recording. An eventfd that is written once and not read here stays readable, so it wakes every
 * thread polling it at shutdown. The script and the records are shared under mu_.
 */
#include "support/scripted_http.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/fd_io.hpp"
#include "core/loopback.hpp"
#include "support/test_ports.hpp"

namespace quelt_test {

namespace {

size_t content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of the searched text, whose leading "\r\n" ties the match to the start of a
  // line. A missing header counts as 0.
  return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(Serve serve) : serve_(std::move(serve)) {
  auto bound = bind_test_port(port_);
  if (!bound || ::listen(bound->get(), 64) != 0) throw std::runtime_error("cannot listen on loopback");
  listenFd_ = bound->release();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      // After EINTR both revents are still 0, so the loop just polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve_(fd, stopFd_); });
    }
  });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  // Once the acceptor has ended, no connection can be added, so the swap below catches them all.
  // The descriptors are closed last because the threads poll them.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

// Appends one read's worth. False means timeout, shutdown, end of stream or error; shutdown wins
// even when data is waiting.
bool read_more(int fd, int stopFd, std::string& buf, std::chrono::milliseconds limit) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || fds[1].revents != 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<ScriptPiece> answer, After after)
    : answer_(std::move(answer)), after_(after), acceptor_([this](int fd, int stopFd) { serve(fd, stopFd); }) {}

// Connections already being served keep the copy they took at their start.
void ScriptedHttpServer::set_answer(std::vector<ScriptPiece> answer, After after) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
  after_ = after;
}

std::vector<std::string> ScriptedHttpServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

size_t ScriptedHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

// After the deadline it returns what the connection has sent so far, even if short, or an empty
// string if there is no such connection.
std::string ScriptedHttpServer::wait_received(size_t index, size_t bytes, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (index < received_.size() && (received_[index].size() >= bytes || std::chrono::steady_clock::now() > deadline)) {
        return received_[index];
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ScriptedHttpServer::serve(int fd, int stopFd) {
  size_t index;
  std::vector<ScriptPiece> answer;
  After after;
  {
    std::lock_guard lock(mu_);
    // An index stays valid when other connections make the vector grow; a reference might not.
    index = received_.size();
    received_.emplace_back();
    answer = answer_;
    after = after_;
  }
  std::string buf;
  auto record = [&] {
    std::lock_guard lock(mu_);
    received_[index] = buf;
  };
  bool open = true;
  // The whole request first: its head, then as many body bytes as its Content-Length says.
  for (;;) {
    size_t blank = buf.find("\r\n\r\n");
    // With the blank line found at 96 and a Content-Length of 20, 120 bytes are needed.
    if (blank != std::string::npos && buf.size() >= blank + 4 + content_length(buf.substr(0, blank + 2))) break;
    if (!(open = read_more(fd, stopFd, buf))) break;
    record();
  }
  record();
  if (open) {
    for (const ScriptPiece& piece : answer) {
      if (piece.pauseBefore.count() > 0) {
        pollfd p{stopFd, POLLIN, 0};
        // A pause that shutdown can cut short: 0 means the time passed undisturbed.
        if (::poll(&p, 1, static_cast<int>(piece.pauseBefore.count())) != 0) break;
      }
      if (quelt_lib::core::write_all(fd, piece.bytes) != 0) break;
    }
    // Closes only the sending side, so the client sees the end of the answer while its own bytes
    // can still be recorded.
    if (after == After::Close) ::shutdown(fd, SHUT_WR);
    // Whatever else comes is recorded until the client goes.
    while (read_more(fd, stopFd, buf)) record();
    record();
  }
  ::close(fd);
}

}  // namespace quelt_test
