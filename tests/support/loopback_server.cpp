#include "support/loopback_server.hpp"

#include "core/loopback.hpp"
#include "support/scripted_http.hpp"
#include "support/test_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quelt_test {

namespace {

// Changes ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a client
// that has gone into an error instead of a SIGPIPE that would end the test process; the remaining
// bytes are then dropped.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
// from 4. A first line without two spaces leaves method and target empty.
void parse_head(std::string_view head, RecordedRequest& rec) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
  if (sp2 != line.npos) {
    rec.method = std::string(line.substr(0, sp1));
    rec.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  // eol marks the end of the line before. The head comes without its closing blank line, so the
  // last header finds no further line break, runs to the end and stops the loop.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == head.npos ? head.npos : eol - start);
    size_t colon = h.find(':');
    if (colon == h.npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    rec.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
}

}  // namespace

// Ignores case and gives the first match, or null when there is none. The pointer refers into this
// record and is valid only as long as its headers are unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return &v;
  }
  return nullptr;
}

LoopbackServer::LoopbackServer(uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error(std::strerror(errno));
  // A fixed port must be usable again while old connections linger in TIME_WAIT.
  int reuse = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 64) < 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    ::close(stop_fd_);
    throw std::runtime_error(why);
  }
  // With port 0 the system picks a free port, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set before the acceptor starts, so even the first connection finds a script.
  answer(200, "{}");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Nothing in these polls reads the eventfd back, so one write stays visible to the acceptor and
  // to the connections.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Once the acceptor is gone no connection can be added, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  // Joined without mu_, because serve() needs that lock to finish.
  for (std::thread& t : connections) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void LoopbackServer::set_script(Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  // With a target set by set_routing the script goes to that route and replaces its earlier one;
  // with an empty target it becomes the default.
  if (!routing_.empty()) {
    routes_[routing_] = std::move(s);
  } else {
    script_ = std::move(s);
  }
}

void LoopbackServer::set_routing(std::string target) {
  std::lock_guard<std::mutex> lock(mu_);
  routing_ = std::move(target);
}

void LoopbackServer::trickle(std::chrono::milliseconds every) {
  // No Content-Length is sent, so for the client the body lasts until the connection closes. The
  // spaces that serve() adds are legal before a JSON value, so the answer never completes.
  set_script(Script{Mode::Trickle, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n", every});
}

void LoopbackServer::delay(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = wait;
}

void LoopbackServer::answer(int status, std::string body, std::string content_type) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
  // HTTP gives these two statuses no body, so no length is announced.
  if (status != 204 && status != 304) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += body;
  set_script(Script{Mode::Answer, std::move(reply)});
}

void LoopbackServer::answer_chunked(int status, std::vector<std::string> chunks) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  reply += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (const std::string& c : chunks) {
    // Sizes are in hexadecimal: 26 bytes are announced as "1a". Chunks must not be empty, since a
    // size of 0 marks the end of the body.
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    reply += size;
    reply += c;
    reply += "\r\n";
  }
  reply += "0\r\n\r\n";
  set_script(Script{Mode::Answer, std::move(reply)});
}

void LoopbackServer::handle(Handler handler) {
  Script s{Mode::Handle, {}};
  // Shared, so a connection that copied the script can still call the handler after the test has
  // replaced it. Connections may call the same handler at once, so it must guard its own state.
  s.handler = std::make_shared<Handler>(std::move(handler));
  set_script(std::move(s));
}

void LoopbackServer::answer_raw(std::string bytes) { set_script(Script{Mode::Raw, std::move(bytes)}); }
void LoopbackServer::stall() { set_script(Script{Mode::Stall, {}}); }
void LoopbackServer::close_without_answer() { set_script(Script{Mode::Close, {}}); }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a client that connects at the same moment.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  RecordedRequest rec;
  std::string buf;
  size_t head_end;
  bool open = true;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos && open) open = read_more(fd, stop_fd_, buf);
  if (head_end != std::string::npos) {
    parse_head(std::string_view(buf).substr(0, head_end), rec);
    // Without a Content-Length the body is taken as empty.
    size_t length = 0;
    if (const std::string* cl = rec.header("Content-Length")) length = std::stoul(*cl);
    while (buf.size() < head_end + 4 + length && open) open = read_more(fd, stop_fd_, buf);
    rec.body = buf.substr(head_end + 4, length);
  }
  rec.raw = buf;
  Script script;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the delay and the handler, so a test can see a request that is still
    // unanswered. A connection that sent nothing leaves no record.
    if (!buf.empty()) requests_.push_back(rec);
    auto route = routes_.find(rec.target);
    script = route != routes_.end() ? route->second : script_;
    wait = delay_;
  }
  if (open && wait.count() > 0) {
    pollfd stop = {stop_fd_, POLLIN, 0};
    // Zero means the delay ran out; anything else means the server is stopping, and the answer is
    // skipped.
    if (::poll(&stop, 1, static_cast<int>(wait.count())) != 0) open = false;
  }
  if (open && script.mode == Mode::Handle) {
    // Runs without mu_, so a handler that blocks holds up neither other connections nor
    // requests().
    HandlerReply r = (*script.handler)(rec);
    switch (r.kind) {
      case HandlerReply::Kind::Answer: {
        script.mode = Mode::Answer;
        script.bytes = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        if (!r.contentType.empty()) script.bytes += "Content-Type: " + r.contentType + "\r\n";
        for (const auto& [name, value] : r.headers) script.bytes += name + ": " + value + "\r\n";
        script.bytes += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
        script.bytes += r.body;
        break;
      }
      case HandlerReply::Kind::Raw:
        script.mode = Mode::Raw;
        script.bytes = std::move(r.raw);
        break;
      case HandlerReply::Kind::Close: script.mode = Mode::Close; break;
      case HandlerReply::Kind::Stall: script.mode = Mode::Stall; break;
    }
  }
  if (open && script.mode == Mode::Trickle) {
    write_all(fd, script.bytes);
    for (;;) {
      pollfd stop = {stop_fd_, POLLIN, 0};
      // The interval doubles as the stop check: a timeout sends the next space, while a stop or a
      // failed send ends the trickle.
      if (::poll(&stop, 1, static_cast<int>(script.every.count())) != 0) break;
      if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
    }
    // Skips the half-close and the wait for the client below.
    open = false;
  }
  if (open) {
    switch (script.mode) {
      case Mode::Answer:
      case Mode::Raw:
        write_all(fd, script.bytes);
        break;
      case Mode::Stall:
      case Mode::Trickle:
      case Mode::Handle:
        break;
      // Closes at once, with no half-close and no wait, so the client gets no reply bytes.
      case Mode::Close:
        ::close(fd);
        return;
    }
    // Half-close, then wait for the client to go: closing with its bytes unread would reset the
    // connection and could throw away our answer before the client reads it.
    if (script.mode != Mode::Stall) ::shutdown(fd, SHUT_WR);
    // Ends when the client closes or the server stops; for Stall this is the whole silence.
    // Clearing the buffer keeps a talkative client from filling memory.
    std::string rest;
    while (read_more(fd, stop_fd_, rest)) rest.clear();
  }
  ::close(fd);
}

ClosedPort::ClosedPort() {
  quelt_lib::core::Result<quelt_lib::core::UniqueFd> bound = bind_test_port(port_);
  if (!bound) throw std::runtime_error(bound.error());
  // Takes the descriptor over from its owner, which would otherwise close it here; the destructor
  // closes it, so the port stays bound for this object's lifetime.
  fd_ = bound->release();
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace quelt_test
