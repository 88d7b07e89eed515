/*
 * Accepts WebSocket upgrades on loopback and either echoes messages or queues each connection for
 * the test. The acceptor calls serve() with a socket; serve() records the upgrade's target and
 * headers under mu_, wakes the waiters and then follows mode_. Tests read copies of those records,
 * or block on cv_ in next() and wait_accepted().
 */
#include "support/ws_echo.hpp"

#include <poll.h>
#include <unistd.h>

namespace quelt_test {

namespace ws = quelt_lib::net::ws;

namespace {

bool stopped(int stopFd) {
  // The zero timeout makes this a look without waiting; a hang-up or error on stopFd counts as a
  // stop too.
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

WsServer::WsServer(Mode mode) : mode_(mode), acceptor_([this](int fd, int stopFd) { serve(fd, stopFd); }) {}

WsServer::~WsServer() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

std::string WsServer::url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port()) + path; }

std::shared_ptr<ws::Connection> WsServer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !handed_.empty(); })) return nullptr;
  auto c = handed_.front();
  handed_.pop_front();
  return c;
}

std::vector<std::string> WsServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::vector<quelt_lib::core::http::Header>> WsServer::request_headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

size_t WsServer::accepted() const {
  std::lock_guard lock(mu_);
  return targets_.size();
}

bool WsServer::wait_accepted(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return targets_.size() >= count; });
}

void WsServer::serve(int fd, int stopFd) {
  ws::AcceptOptions options;
  options.name = "test-ws-server";
  auto accepted = ws::accept(quelt_lib::core::UniqueFd(fd), "", options);
  // A failed upgrade is not recorded, so accepted() counts completed ones only.
  if (!accepted) return;
  std::shared_ptr<ws::Connection> c = std::move(*accepted);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(c->request().target);
    headers_.push_back(c->request().headers);
    cv_.notify_all();
    if (mode_ == Mode::Hand) {
      handed_.push_back(c);
      // This second reference keeps the connection alive after the test drops the one from next().
      kept_.push_back(c);
      cv_.notify_all();
      return;
    }
  }
  while (!stopped(stopFd)) {
    // The short limit brings a quiet connection back to the stopFd check about every 20 ms.
    ws::ReadResult r = c->read(std::chrono::milliseconds(20));
    if (r.status == ws::ReadStatus::Closed || r.status == ws::ReadStatus::Failed) break;
    if (r.status != ws::ReadStatus::Message) continue;
    if (r.message.kind == ws::Kind::Text && r.message.data == "bye") {
      c->close(ws::kCloseNormal, "bye");
      // Reading goes on after close() until read() reports Closed or Failed.
      continue;
    }
    (void)c->send(std::move(r.message), std::chrono::seconds(1));
  }
}

}  // namespace quelt_test
