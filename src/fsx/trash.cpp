/*
 * Passes trash and reveal requests to the platform services after local checks. trash_path applies
 * the root guard before the service sees the path, and reveal_in_finder needs an existing item,
 * which it hands over as an absolute path with its folder.
 */
#include "fsx/trash.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"
#include "fsx/paths.hpp"
#include "platform/services.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

core::Status trash_path(const std::string& path) {
  if (root_guard_refuses(path)) return core::fail(kRootRefused);
  if (core::Status trashed = platform::services().trash().trash(path); !trashed) {
    return core::fail("Error during a `trash` operation: " + trashed.error());
  }
  return {};
}

core::Status reveal_in_finder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::fail("路径不存在: " + core::os_error_text(errno));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // Without an absolute form the path is used as given.
  if (ec) absolute = path;
  std::optional<std::string> parent = parent_of(absolute.native());
  std::string folder = parent && !parent->empty() ? *parent : absolute.string();
  return platform::services().launcher().reveal(absolute.lexically_normal().string(), folder);
}

}  // namespace quelt_lib::fsx
