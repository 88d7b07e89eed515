// Opening a file below a folder we trust without following a link in any component below it: a
// name checked and then opened again can be swapped for a link in between, a descriptor cannot.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/fd.hpp"

namespace quelt_lib::core {

struct OpenBelowOptions {
  bool directory = false;  // the last component is a folder (O_DIRECTORY), else a file (O_RDONLY)
};

struct OpenedBelow {
  UniqueFd fd;    // open on success
  int error = 0;  // errno of the failed step; EINVAL for a refused `relative`
};

// `root` is opened as a folder (links in it followed: it is ours), then each component of
// `relative` with openat(O_NOFOLLOW | O_CLOEXEC), folders with O_DIRECTORY and the last one as
// asked; a file is opened O_NONBLOCK so that a FIFO cannot hang the open (the descriptor stays
// non-blocking). Refused before anything is opened: an absolute or empty `relative`, a "." or ".."
// component, a NUL byte. A link anywhere below the root fails with ELOOP or ENOTDIR.
OpenedBelow open_below(const std::filesystem::path& root, std::string_view relative, OpenBelowOptions options = {});

}  // namespace quelt_lib::core
