/*
 * Opens, connects and probes TCP sockets on the IPv4 loopback address. Time limits are absolute
 * deadlines on the steady clock, so retries do not extend them and changes to the wall clock do
 * not matter. connect_loopback starts a non-blocking connect and leaves the waiting to wait_ready.
 */
#include "core/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "core/fs.hpp"

namespace quelt_lib::core {

namespace {

using Clock = std::chrono::steady_clock;


sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Milliseconds left before `deadline`, rounded up so that poll never spins on a fraction.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

Status wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    // A deadline that has passed fails here without a poll, even if the descriptor is ready.
    if (ms == 0) return fail(kTimedOut);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Zero means that poll ran out of time; the loop then asks the clock again, as a wait capped
    // at INT_MAX may end before the deadline. A positive result can also mean an error or hang-up,
    // which the caller must check for.
    if (rc > 0) return {};
  }
}

Result<UniqueFd> connect_loopback(uint16_t port, Clock::time_point deadline) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.open()) return fail(os_error_text(errno));
  const sockaddr_in addr = loopback_address(port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return sock;
  }
  // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return fail(os_error_text(errno));
  QUELT_TRY(wait_ready(sock.get(), POLLOUT, deadline));
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded, for
  // example with ECONNREFUSED for a closed port.
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) return fail(os_error_text(err));
  return sock;
}

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit) {
  // A refusal, a timeout and a local socket error all count as no answer.
  return connect_loopback(port, Clock::now() + limit).ok();
}

bool loopback_port_bindable(uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.open()) return false;
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback_address(port);
  return ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(sock.get(), 1) == 0;
}

Result<UniqueFd> bind_free_loopback_port(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(os_error_text(errno));
  sockaddr_in addr{};
  // sin_port stays 0, which lets the kernel choose a free port; getsockname then reads back which
  // one.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return fail(os_error_text(errno));
  }
  // Reached only on success, so a failure leaves the caller's `port` untouched.
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace quelt_lib::core
