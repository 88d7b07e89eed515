// A file that must be new: created with O_CREAT | O_EXCL, so that nothing already there (a file
// someone else made, a link to elsewhere) is ever opened in its place.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/fd.hpp"

namespace quelt_lib::core {

// Write-only, O_NOFOLLOW, close-on-exec, with `mode` before the umask (0600: ours alone). Not open
// on failure, with errno set (EEXIST when the name is taken, a dangling link included).
UniqueFd create_exclusive_file(const std::filesystem::path& path, mode_t mode = 0600);
// The same for `name` in the folder open as `dirfd`.
UniqueFd create_exclusive_file_at(int dirfd, const char* name, mode_t mode = 0600);

}  // namespace quelt_lib::core
