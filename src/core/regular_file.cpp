/*
 * Opens and reads regular files, judging the descriptor and not the path, so that what was checked
 * is what gets read. open_regular_file passes its descriptor to check_opened_file;
 * read_regular_file then hands the result to read_regular_fd, which repeats the checks and reads
 * under the limit. Failures travel in the returned struct as a check value and an errno.
 */
#include "core/regular_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/fd_io.hpp"

namespace quelt_lib::core {

namespace {

// Ok, NotRegular or HardLinked for what fstat saw.
FileCheck check_stat(const struct stat& st, const RegularFileOptions& options) {
  if (!S_ISREG(st.st_mode)) return FileCheck::NotRegular;
  if (options.refuse_hard_links && st.st_nlink > 1) return FileCheck::HardLinked;
  return FileCheck::Ok;
}

}  // namespace

OpenedFile open_regular_file(const std::filesystem::path& path, RegularFileOptions options) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.open()) {
    OpenedFile out;
    out.error = errno;
    return out;
  }
  return check_opened_file(std::move(fd), options);
}

OpenedFile check_opened_file(UniqueFd fd, RegularFileOptions options) {
  OpenedFile out;
  if (::fstat(fd.get(), &out.st) != 0) {
    out.error = errno;
    return out;
  }
  out.check = check_stat(out.st, options);
  // `out.fd` is filled only on success; here the descriptor stays with the parameter and goes with
  // it.
  if (out.check != FileCheck::Ok) return out;
  // The open alone needed O_NONBLOCK (a FIFO would hang it); the reads may block as usual.
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now >= 0) (void)::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

BoundedRead read_regular_fd(int fd, size_t limit, RegularFileOptions options) {
  BoundedRead out;
  if (::fstat(fd, &out.st) != 0) {
    out.error = errno;
    return out;
  }
  out.check = check_stat(out.st, options);
  if (out.check != FileCheck::Ok) return out;
  // The extra byte tells a full file from an oversized one: with limit 10, a 12-byte file yields
  // 11 bytes, is cut to 10 and reported TooLarge. SIZE_MAX is kept as it is, since adding one
  // would wrap to 0.
  const size_t probe = limit == SIZE_MAX ? limit : limit + 1;
  // One byte past the size, so that the end shows in the first buffer.
  const size_t hint = static_cast<size_t>(out.st.st_size) + 1;
  if (int err = read_up_to(fd, out.bytes, probe, hint); err != 0) {
    out.check = FileCheck::OsError;
    out.error = err;
    out.bytes.clear();
    return out;
  }
  // Judged by the bytes read and not by st_size, as the file may have grown since fstat.
  if (out.bytes.size() > limit) {
    out.bytes.resize(limit);
    out.check = FileCheck::TooLarge;
  }
  return out;
}

BoundedRead read_regular_file(const std::filesystem::path& path, size_t limit, RegularFileOptions options) {
  OpenedFile opened = open_regular_file(path, options);
  if (opened.check != FileCheck::Ok) {
    BoundedRead out;
    out.check = opened.check;
    out.error = opened.error;
    out.st = opened.st;
    return out;
  }
  return read_regular_fd(opened.fd.get(), limit, options);
}

}  // namespace quelt_lib::core
