#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "index/detail/scan_source_read.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace detail {

int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace detail

using detail::mtime_ms_of;

SourceRead read_index_source(const std::string& path, uint64_t limit) {
  SourceRead out;
  out.issue = kIssueReadFailed;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1, '\0');
  size_t got = 0;
  bool failed = false;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(std::min<uint64_t>(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return out;
  bytes.resize(got);
  if (got > limit) {
    out.issue = kIssueTooLarge;
    return out;
  }
  out.issue = nullptr;
  out.bytes = std::move(bytes);
  out.mtimeMs = mtime_ms_of(st);
  return out;
}

}  // namespace quelt_lib::index
