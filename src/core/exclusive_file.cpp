/*
 * Opens new files through one shared flag set, by path or relative to a folder descriptor, and
 * hands the descriptor to a UniqueFd.
 */
#include "core/exclusive_file.hpp"

#include <fcntl.h>

namespace quelt_lib::core {

namespace {

constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

UniqueFd create_exclusive_file(const std::filesystem::path& path, mode_t mode) {
  return UniqueFd(::open(path.c_str(), kFlags, mode));
}

UniqueFd create_exclusive_file_at(int dirfd, const char* name, mode_t mode) {
  return UniqueFd(::openat(dirfd, name, kFlags, mode));
}

}  // namespace quelt_lib::core
