// Opening and reading a file whose path may have been swapped since it was checked: a link, a
// FIFO or a device put in its place is refused, never followed or waited on, and a file is read at
// most one byte past its limit, so that "too large" is told without reading it whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/fd.hpp"

namespace quelt_lib::core {

enum class FileCheck {
  Ok,
  OsError,     // the open, fstat or read failed: `error` holds its errno
  NotRegular,  // a folder, FIFO, socket or device
  HardLinked,  // more than one name, when refused
  TooLarge,    // more than `limit` bytes
};

struct RegularFileOptions {
  bool follow_links = false;       // else O_NOFOLLOW: a link fails the open with ELOOP
  bool refuse_hard_links = false;  // st_nlink > 1 is HardLinked
};

// O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, then fstat: a regular file is handed
// back blocking again.
struct OpenedFile {
  FileCheck check = FileCheck::OsError;
  int error = 0;
  UniqueFd fd;       // open when Ok
  struct stat st{};  // what fstat saw, unless the open or fstat failed
};
OpenedFile open_regular_file(const std::filesystem::path& path, RegularFileOptions options = {});
// The same fstat and checks on a descriptor opened elsewhere (core::open_below); `follow_links`
// has no meaning here.
OpenedFile check_opened_file(UniqueFd fd, RegularFileOptions options = {});

struct BoundedRead {
  FileCheck check = FileCheck::OsError;
  int error = 0;
  struct stat st{};
  std::string bytes;  // Ok: the whole file; TooLarge: its first `limit` bytes
};
// Opened as above and read whole, reading limit + 1 bytes at most.
BoundedRead read_regular_file(const std::filesystem::path& path, size_t limit, RegularFileOptions options = {});
// The same checks and read on a descriptor already open (from its offset; left open).
// `follow_links` has no meaning here.
BoundedRead read_regular_fd(int fd, size_t limit, RegularFileOptions options = {});

}  // namespace quelt_lib::core
