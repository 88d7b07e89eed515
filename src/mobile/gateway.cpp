#include "mobile/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "mobile/builtin_page.hpp"
#include "net/websocket.hpp"
#include "platform/embedded_ui.hpp"
#include "state/service_ports.hpp"

namespace quelt_lib::mobile {

namespace {

constexpr int kAcceptTurnMs = 150;
constexpr size_t kPageRequestBytes = 4096;
// Out of descriptors or memory: the listener waits this long, then accepts again.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Optional whitespace of HTTP: blanks and tabs only.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list of every field named `name` holds `token` (any case).
bool has_token(const core::http::RequestHead& head, std::string_view name, std::string_view token) {
  for (const core::http::Header& h : head.headers) {
    if (!core::text::ascii_iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (core::text::ascii_iequals(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The request line and the fields of a head (its blank line excluded); lines that are no field
// are skipped, and net's handshake refuses such a request later if it asked for an upgrade.
core::http::RequestHead parse_head(std::string_view head) {
  core::http::RequestHead parsed;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (first) {
      first = false;
      const size_t sp = line.find(' ');
      parsed.method = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        const std::string_view rest = line.substr(sp + 1);
        parsed.target = std::string(rest.substr(0, rest.rfind(' ')));
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    parsed.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return parsed;
}

enum class HeadStatus { Complete, TooLarge, Ended };

// Reads until the blank line that ends the head, at most kMaxRequestHead bytes and until
// `deadline`; `bytes` keeps all that came (a client may send more after the head), `headEnd` the
// head's length.
HeadStatus read_head(int fd, std::string& bytes, size_t& headEnd, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    if (const size_t end = bytes.find("\r\n\r\n"); end != std::string::npos && end + 4 <= kMaxRequestHead) {
      headEnd = end + 4;
      return HeadStatus::Complete;
    }
    if (bytes.size() >= kMaxRequestHead) return HeadStatus::TooLarge;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HeadStatus::Ended;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return HeadStatus::Ended;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kMaxRequestHead - bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadStatus::Ended;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// A refusal before the request was read whole: what the client still sends is read and dropped
// for a moment, so that our close does not reset the connection before it has read the answer.
void refuse_unread(int fd, std::string_view status, std::string_view body) {
  const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nServer: " + net::ws::kServerName +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  {
    const core::SigpipeHold hold;
    if (core::write_all(fd, reply) != 0) return;
  }
  ::shutdown(fd, SHUT_WR);
  constexpr size_t kDrainBytes = size_t{256} << 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char discard[4096];
  for (size_t drained = 0; drained < kDrainBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::recv(fd, discard, sizeof discard, 0);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

void answer_page(int fd) {
  auto override = core::read_file(core::app_data_dir() / "mobile.html");
  const std::string& body = override ? *override : builtin_mobile_page();
  std::string head = "HTTP/1.1 200 OK\r\nServer: " + std::string(net::ws::kServerName) +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // The page takes many writes; a browser that leaves halfway must fail the write, not end us.
  const core::SigpipeHold hold;
  if (core::write_all(fd, head) == 0) core::write_all(fd, body);
  ::shutdown(fd, SHUT_WR);
}

bool private_v4(const in_addr& address) {
  const uint32_t a = ntohl(address.s_addr);
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
}

bool private_v6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                 // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link local
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, b + 12, 4);
    return private_v4(v4);
  }
  return false;
}

// The connections of one gateway that have not said hello yet, oldest first, each with its own
// descriptor of the socket: dropping one shuts the socket down, which ends whatever its thread is
// waiting on (the head, the handshake or the session's read).
class Unauthenticated {
 public:
  // Nothing (the connection is refused) when no descriptor is left for the entry.
  std::optional<uint64_t> add(int fd) {
    core::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.open()) return std::nullopt;
    std::lock_guard lock(mu_);
    const uint64_t id = next_++;
    entries_.emplace_back(id, std::move(own));
    while (entries_.size() > kMaxUnauthenticated) {
      ::shutdown(entries_.front().second.get(), SHUT_RDWR);
      entries_.pop_front();
    }
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<uint64_t, core::UniqueFd>> entries_;
  uint64_t next_ = 1;
};

// One connection; `counted`, when set, is called once the connection is no longer an
// unauthenticated one (a page request, a hello), and again at the end.
void serve_connection(const GatewayHandles& handles, const Generation& generationCounter, uint64_t startGeneration,
                      core::UniqueFd socket, SessionOptions session, const std::function<void()>& counted) {
  const auto finish = [&counted] {
    if (counted) counted();
  };
  session.acceptedAt = session.now();
  const auto deadline = std::chrono::steady_clock::now() + kRequestHeadTime;
  const int fd = socket.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return finish();
  if (!set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(10)) || !set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(10))) {
    return finish();
  }
  std::string bytes;
  size_t headEnd = 0;
  switch (read_head(fd, bytes, headEnd, deadline)) {
    case HeadStatus::Ended: return finish();
    case HeadStatus::TooLarge:
      finish();
      refuse_unread(fd, "431 Request Header Fields Too Large", "请求头过大");
      return;
    case HeadStatus::Complete: break;
  }
  const core::http::RequestHead head = parse_head(std::string_view(bytes).substr(0, headEnd));
  if (!asks_for_websocket(head)) {
    finish();
    answer_page(fd);
    return;
  }
  net::ws::AcceptOptions options;
  options.name = "mobile-ws";
  options.maxMessage = kMaxHelloMessage;
  // The head is in already: what is left is our answer (and, later, our close).
  options.handshakeLimit = kRequestHeadTime;
  options.check = [](const core::http::RequestHead& request) -> std::optional<core::http::Reply> {
    if (origin_allowed(core::http::find_header(request.headers, "Origin"))) return std::nullopt;
    return core::http::Reply{403, {{"Content-Type", "text/plain; charset=utf-8"}}, "不允许来自该来源的连接"};
  };
  auto ws = net::ws::accept(std::move(socket), std::move(bytes), options);
  if (!ws) return finish();
  session.maxMessageAfterHello = kMaxPhoneMessage;
  session.onAuthenticated = counted;
  mobile_session_loop(handles, **ws, generationCounter, startGeneration, session);
  // Out of the table before the socket closes with the connection.
  finish();
}

core::UniqueFd bind_listener(const std::string& address, uint16_t port, std::string& error) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) {
    error = core::os_error_text(errno);
    return {};
  }
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) {
    error = "无效的监听地址";
    return {};
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 64) != 0) {
    error = core::os_error_text(errno);
    return {};
  }
  return fd;
}

}  // namespace

const std::string& builtin_mobile_page() {
  // Inflated on the first request and kept: the page is the same for the life of the process.
  static const std::string page = [] {
    const CompressedPage packed = compressed_mobile_page();
    auto inflated = platform::inflate_zlib(
        std::string_view(reinterpret_cast<const char*>(packed.data), packed.size), packed.rawSize);
    if (inflated) return std::move(*inflated);
    return std::string(
        "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>QUELT 移动端网关</title>"
        "<p>内置页面损坏，请重新安装。</p></html>\n");
  }();
  return page;
}

bool asks_for_websocket(const core::http::RequestHead& head) {
  return has_token(head, "Upgrade", "websocket") && has_token(head, "Connection", "upgrade");
}

bool origin_allowed(const std::string* origin) {
  if (!origin) return true;
  std::string_view rest = trim_ows(*origin);
  const size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return false;  // `null` and the like
  const std::string_view name = rest.substr(0, scheme);
  if (!core::text::ascii_iequals(name, "http") && !core::text::ascii_iequals(name, "https")) return false;
  rest.remove_prefix(scheme + 3);
  if (rest.find_first_of("/?#@") != std::string_view::npos || rest.empty()) return false;
  std::string host;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && private_v6(v6);
  }
  host = core::text::ascii_lower(rest.substr(0, rest.find(':')));
  if (!host.empty() && host.back() == '.') host.pop_back();
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return private_v4(v4);
  if (host == "localhost") return true;
  constexpr std::string_view kLocal = ".local";
  return host.size() > kLocal.size() && host.ends_with(kLocal);
}

void serve_mobile_page(core::UniqueFd socket) {
  char discard[kPageRequestBytes];
  [[maybe_unused]] const ssize_t ignored = ::recv(socket.get(), discard, sizeof discard, 0);
  answer_page(socket.get());
}

void mobile_connection(const GatewayHandles& handles, const Generation& generationCounter, uint64_t startGeneration,
                       core::UniqueFd socket, const SessionOptions& session) {
  serve_connection(handles, generationCounter, startGeneration, std::move(socket), session, {});
}

void run_mobile_gateway_listener(const GatewayHandles& handles, uint64_t generation, uint16_t port,
                                 const GatewayOptions& options) {
  if (!handles.mobile) return;
  const Generation counter = handles.mobile->gatewayGen;
  std::string error;
  core::UniqueFd listener = bind_listener(options.bindAddress, port, error);
  if (!listener.open()) {
    core::log_line("移动端网关启动失败（端口 %u）: %s", static_cast<unsigned>(port), error.c_str());
    return;
  }
  bound_service_ports().mobile.store(port);
  auto unauthenticated = std::make_shared<Unauthenticated>();
  bool shortOf = false;  // out of descriptors or memory: said once per spell
  while (counter->load() == generation) {
    pollfd waiting{listener.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kAcceptTurnMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (counter->load() != generation) return;
    if (!accepted.open()) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays queued; once some close, it is taken.
        if (!shortOf) core::log_line("移动端网关暂时无法接受连接: %s", core::os_error_text(error).c_str());
        shortOf = true;
        ::poll(nullptr, 0, static_cast<int>(kAcceptBackOff.count()));
        continue;
      }
      return;
    }
    shortOf = false;
    const std::optional<uint64_t> id = unauthenticated->add(accepted.get());
    if (!id) continue;
    auto socket = std::make_shared<core::UniqueFd>(std::move(accepted));
    const SessionOptions session = options.session;
    auto counted = [unauthenticated, entry = *id] { unauthenticated->remove(entry); };
    core::Status started = core::spawn_named_detached(
        "mobile-conn", [handles, counter, generation, socket, session, counted]() mutable {
          serve_connection(handles, counter, generation, std::move(*socket), session, counted);
        });
    if (!started) unauthenticated->remove(*id);
  }
}

}  // namespace quelt_lib::mobile
