/*
 * Splits the relative path into names, then walks them from the root with one openat each,
 * resolved against the descriptor just opened for the folder above; a refusal or a failed step
 * leaves its errno in the result.
 */
#include "core/open_below.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace quelt_lib::core {

namespace {

// The components of `relative`, empty ones (repeated or trailing "/") dropped; none when refused.
bool components_of(std::string_view relative, std::vector<std::string>& out) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  // The bound is inclusive so that a trailing slash yields one last empty part: "a//b/" gives "a",
  // "", "b", "", of which a and b are kept.
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(at, slash - at);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out.emplace_back(part);
    at = slash + 1;
  }
  return !out.empty();
}

}  // namespace

OpenedBelow open_below(const std::filesystem::path& root, std::string_view relative, OpenBelowOptions options) {
  OpenedBelow out;
  std::vector<std::string> parts;
  if (!components_of(relative, parts)) {
    out.error = EINVAL;
    return out;
  }
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) {
    out.error = errno;
    return out;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOCTTY keeps a terminal device opened here from becoming our controlling terminal.
    const int kind = last && !options.directory ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY;
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), kind | O_NOFOLLOW | O_CLOEXEC));
    if (!next.open()) {
      out.error = errno;
      return out;
    }
    // The next name is looked up in this descriptor, so renaming folders already passed cannot
    // redirect the walk.
    dir = std::move(next);
  }
  out.fd = std::move(dir);
  return out;
}

}  // namespace quelt_lib::core
