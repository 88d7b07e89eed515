/*
 * Plays the browser's side of DevTools with one acceptor thread and a worker thread for each
 * accepted connection. A worker reads the request head, then either answers from the http_ table
 * and ends, or upgrades to a WebSocket and loops over its frames, recording each and sending what
 * the responder returns. The test's thread changes the scripts and reads the records meanwhile, so
 * mu_ guards them along with the socket list. stopping_ is atomic and is polled by the acceptor
 * and the socket loops, which is how they learn of the shutdown.
 */
#include "devtools_stub.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/loopback.hpp"
#include "core/text.hpp"

namespace quelt_test {

namespace json = quelt_lib::core::json;
namespace ws = quelt_lib::net::ws;
using namespace std::chrono_literals;

DevToolsStub::DevToolsStub() {
  auto bound = quelt_lib::core::bind_free_loopback_port(port_);
  if (!bound || ::listen(bound->get(), 16) != 0) throw std::runtime_error("DevTools stub cannot listen");
  listener_ = std::move(*bound);
  // ws_url() is built from port_, so this has to follow the bind.
  http_["/json/version"] = json::to_compact({{"Browser", "Stub/1"}, {"webSocketDebuggerUrl", ws_url()}});
  http_["/json/list"] =
      R"([{"type":"page","url":"http://127.0.0.1:5173/","id":"T1","webSocketDebuggerUrl":"ws://x"}])";
  responder_ = [](const json::Value& request) -> std::optional<std::string> {
    const uint64_t id = json::unsigned_member(request, "id").value_or(0);
    const std::string method = json::string_member(request, "method") ? *json::string_member(request, "method") : "";
    if (method == "Target.attachToTarget") return reply(id, R"({"sessionId":"S1"})");
    if (method == "Page.captureScreenshot") return reply(id, R"({"data":"iVBORw0KGgo="})");
    // The fallback for methods not named above, Runtime.enable among them: an empty result, which
    // still counts as success.
    return reply(id, "{}");
  };
  // Started last, because a connection may be served at once and its worker reads http_ and
  // responder_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so workers_ can no longer grow and is walked without the lock.
// Holding mu_ over the joins would deadlock with a worker that is waiting for it.
DevToolsStub::~DevToolsStub() {
  stopping_ = true;
  acceptor_.join();
  close_sockets();
  for (std::thread& t : workers_) t.join();
}

std::string DevToolsStub::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/stub";
}

// resultJson goes in verbatim and must be valid JSON: reply(3, "{}") gives {"id":3,"result":{}}.
std::string DevToolsStub::reply(uint64_t id, const std::string& resultJson) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + resultJson + "}";
}

void DevToolsStub::set_http(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  http_[path] = std::move(body);
}

void DevToolsStub::set_responder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// Closed sockets stay in the list, so a send may fail here; the result is ignored.
void DevToolsStub::push(const std::string& frame) {
  std::lock_guard lock(mu_);
  for (auto& socket : sockets_) (void)socket->send_text(frame);
}

void DevToolsStub::close_sockets() {
  std::lock_guard lock(mu_);
  for (auto& socket : sockets_) socket->close();
}

std::vector<std::string> DevToolsStub::http_paths() const {
  std::lock_guard lock(mu_);
  return httpPaths_;
}

std::vector<std::string> DevToolsStub::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Gives one entry per frame, "?" for one that is not JSON or has no method, so positions match
// those in frames().
std::vector<std::string> DevToolsStub::methods() const {
  std::vector<std::string> out;
  // frames() takes mu_ itself and returns a copy; the mutex is not recursive, so it must not be
  // held here.
  for (const std::string& frame : frames()) {
    auto v = json::parse(frame);
    const std::string* method = v ? json::string_member(*v, "method") : nullptr;
    out.push_back(method ? *method : "?");
  }
  return out;
}

int DevToolsStub::sockets_opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<quelt_lib::core::http::Header> DevToolsStub::upgrade_headers() const {
  std::lock_guard lock(mu_);
  return upgradeHeaders_;
}

// Counts the frames since construction, not since the call.
bool DevToolsStub::wait_frames(size_t count) const {
  for (int i = 0; i < 300; ++i) {
    if (frames().size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void DevToolsStub::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 20 ms limit bounds how long the destructor waits for this thread.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(quelt_lib::core::UniqueFd(fd)); });
  }
}

void DevToolsStub::serve(quelt_lib::core::UniqueFd fd) {
  std::string head;
  char buffer[4096];
  // A head may come in several pieces; a peer that closes before the blank line gets no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t space = head.find(' ');
  // For "GET /json/list HTTP/1.1" the spaces are at 3 and 14, so 14 - 3 - 1 = 10 characters from
  // position 4 are the path.
  const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  const bool upgrade = quelt_lib::core::text::ascii_lower(head).find("upgrade: websocket") != std::string::npos;
  if (upgrade) {
    // The head is passed along because its bytes have already been taken off the socket.
    auto socket = ws::accept(std::move(fd), head, {});
    if (!socket) return;
    std::shared_ptr<ws::Connection> held(std::move(*socket));
    {
      // Registered before the frame loop starts, so push() and close_sockets() reach this
      // connection.
      std::lock_guard lock(mu_);
      upgradeHeaders_ = held->request().headers;
      sockets_.push_back(held);
      ++opened_;
    }
    serve_socket(held);
    return;
  }
  std::string body;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Paths that end in a 404 are recorded too.
    httpPaths_.push_back(path);
    if (auto it = http_.find(path); it != http_.end()) {
      body = it->second;
      found = true;
    }
  }
  const std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

void DevToolsStub::serve_socket(std::shared_ptr<ws::Connection> socket) {
  for (;;) {
    ws::ReadResult read = socket->read(20ms);
    if (read.status == ws::ReadStatus::TimedOut) {
      if (stopping_) return;
      continue;
    }
    if (read.status != ws::ReadStatus::Message) return;
    Responder responder;
    {
      // The responder is copied and called outside the lock, so it may use the stub's own methods,
      // which take mu_.
      std::lock_guard lock(mu_);
      frames_.push_back(read.message.data);
      responder = responder_;
    }
    auto request = json::parse(read.message.data);
    // Such a frame stays recorded but gets no answer.
    if (!request) continue;
    if (std::optional<std::string> answer = responder(*request)) (void)socket->send_text(*answer);
  }
}

}  // namespace quelt_test
