/*
 * Loops over read and write until the whole amount is moved, retrying calls that a signal
 * interrupts and reporting failures as errno values; also raises the descriptor limit.
 */
#include "core/fd_io.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quelt_lib::core {

namespace {

constexpr size_t kFirstChunk = size_t{64} << 10;
// A size hint is only a hint (sparse files, files that grow), so what it reserves is capped.
constexpr size_t kLargestHint = size_t{64} << 20;

}  // namespace

int write_all(int fd, std::string_view bytes) { return write_all(fd, bytes, WriteAllOptions{}); }

int write_all(int fd, std::string_view bytes, const WriteAllOptions& options) {
  while (!bytes.empty()) {
    const ssize_t n = options.socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                     : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && options.wait) {
        // A result of 0 means that a retry makes sense; an errno ends the write with part of the
        // bytes possibly already sent.
        if (const int err = options.wait(); err != 0) return err;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int read_up_to(int fd, std::string& out, size_t limit, size_t size_hint) {
  size_t got = out.size();
  size_t step = size_hint > 0 ? std::min(size_hint, kLargestHint) : kFirstChunk;
  int err = 0;
  while (got < limit) {
    // Grows only when the buffer is full: from an empty buffer without a hint the sizes go 64 KiB,
    // 128 KiB, 256 KiB, each cut at the limit.
    if (got == out.size()) {
      out.resize(got + std::min(step, limit - got));
      step = std::max(out.size(), kFirstChunk);
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero-filled tail that no read reached, on failure too.
  out.resize(got);
  return err;
}

bool raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace quelt_lib::core
