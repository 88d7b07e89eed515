/*
 * Judges a path by its text first, then asks the file system about each component below the root,
 * from the top down.
 */
#include "core/path_below.hpp"

#include <sys/stat.h>

#include "core/fs.hpp"

namespace quelt_lib::core {

namespace fs = std::filesystem;

bool has_dot_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

Status check_path_below(const fs::path& root, const fs::path& path) {
  if (has_dot_component(path) || has_dot_component(root) || !lexically_within(path, root)) return fail(kPathClimbs);
  fs::path walked = root;
  const fs::path below = path.lexically_relative(root);
  for (const fs::path& part : below) {
    if (part.empty()) continue;
    // For root /r and path /r/a/b this tests /r/a, then /r/a/b, never /r itself.
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) break;  // missing from here on
    if (S_ISLNK(st.st_mode)) return fail(kPathThroughLink);
  }
  return {};
}

}  // namespace quelt_lib::core
