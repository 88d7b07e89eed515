#include "mobile/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd_io.hpp"
#include "core/fs.hpp"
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
constexpr size_t kPeekBytes = 1024;
constexpr size_t kPageRequestBytes = 4096;

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Only what the first receive brought is looked at, and only this exact spacing counts.
bool asks_for_websocket(std::string_view peeked) {
  std::string lower(peeked);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("upgrade: websocket") != std::string::npos;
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

void serve_mobile_page(core::UniqueFd socket) {
  char discard[kPageRequestBytes];
  [[maybe_unused]] const ssize_t ignored = ::recv(socket.get(), discard, sizeof discard, 0);
  auto override = core::read_file(core::app_data_dir() / "mobile.html");
  const std::string& body = override ? *override : builtin_mobile_page();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // The page takes many writes; a browser that leaves halfway must fail the write, not end us.
  const core::SigpipeHold hold;
  if (core::write_all(socket.get(), head) == 0) core::write_all(socket.get(), body);
  ::shutdown(socket.get(), SHUT_WR);
}

void mobile_connection(const GatewayHandles& handles, const Generation& generationCounter, uint64_t startGeneration,
                       core::UniqueFd socket, const SessionOptions& session) {
  const int fd = socket.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  if (!set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(10)) || !set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(10))) {
    return;
  }
  char peeked[kPeekBytes];
  const ssize_t n = ::recv(fd, peeked, sizeof peeked, MSG_PEEK);
  if (n <= 0) return;
  if (!asks_for_websocket(std::string_view(peeked, static_cast<size_t>(n)))) {
    serve_mobile_page(std::move(socket));
    return;
  }
  net::ws::AcceptOptions options;
  options.name = "mobile-ws";
  options.maxMessage = kMaxPhoneMessage;
  options.handshakeLimit = std::chrono::seconds(10);
  auto ws = net::ws::accept(std::move(socket), {}, options);
  if (!ws) return;
  mobile_session_loop(handles, **ws, generationCounter, startGeneration, session);
}

void run_mobile_gateway_listener(const GatewayHandles& handles, uint64_t generation, uint16_t port,
                                 const GatewayOptions& options) {
  if (!handles.mobile) return;
  const Generation counter = handles.mobile->gatewayGen;
  std::string error;
  core::UniqueFd listener = bind_listener(options.bindAddress, port, error);
  if (!listener.open()) {
    std::fprintf(stderr, "移动端网关启动失败（端口 %u）: %s\n", static_cast<unsigned>(port), error.c_str());
    return;
  }
  bound_service_ports().mobile.store(port);
  while (counter->load() == generation) {
    pollfd waiting{listener.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kAcceptTurnMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (counter->load() != generation) return;
    if (!accepted.open()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto socket = std::make_shared<core::UniqueFd>(std::move(accepted));
    const SessionOptions session = options.session;
    [[maybe_unused]] core::Status started = core::spawn_named_detached(
        "mobile-conn", [handles, counter, generation, socket, session]() mutable {
          mobile_connection(handles, counter, generation, std::move(*socket), session);
        });
  }
}

}  // namespace quelt_lib::mobile
