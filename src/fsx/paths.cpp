/*
 * Takes paths apart, joins them, and renames without replacing. parent_of and file_name_of both
 * rest on core::split_path, and root_guard_refuses and resolve_parent build on them, so they agree
 * on what the last component is. rename_no_replace reports its failures through errno, which
 * callers must read before making another call.
 */
#include "fsx/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::fsx {

namespace fs = std::filesystem;

std::string path_text(std::string_view raw) { return core::text::from_utf8_lossy(raw); }

namespace {

// Rebuilds the first `count` parts: "/a/b" with 1 gives "/a", and with 0 an absolute path gives
// "/" and a relative one "".
std::string join_parts(const core::PathParts& p, size_t count) {
  std::string out = p.absolute ? "/" : "";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += p.parts[i];
  }
  return out;
}

}  // namespace

core::Status check_outside_paths(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (core::Status checked = core::check_outside_path(path); !checked) return checked;
  }
  return {};
}

core::Status check_outside_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (core::Status checked = core::check_outside_path(path); !checked) return checked;
  }
  return {};
}

std::optional<std::string> parent_of(std::string_view path) {
  core::PathParts p = core::split_path(path);
  if (p.parts.empty()) return std::nullopt;
  return join_parts(p, p.parts.size() - 1);
}

std::optional<std::string> file_name_of(std::string_view path) {
  core::PathParts p = core::split_path(path);
  if (p.parts.empty()) return std::nullopt;
  std::string_view last = p.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool root_guard_refuses(std::string_view path) {
  std::optional<std::string> parent = parent_of(path);
  // "/a" has the parent "/" and passes; "/" has none and "a.txt" has an empty one, so both are
  // refused.
  return !parent || parent->empty();
}

fs::path resolve_parent(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = path;
  std::optional<std::string> name = file_name_of(absolute.native());
  std::optional<std::string> parent = parent_of(absolute.native());
  // A path ending in ".." or the root has no name to keep apart, so all of it is resolved.
  if (!name || !parent) return core::resolve_path(absolute);
  return core::resolve_path(*parent) / *name;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL can also mean a folder renamed into itself; the plain rename below then fails the same
  // way.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Without kernel support: check, then rename (a narrow race remains).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    // Matches what renameat2 sets, so callers see EEXIST whichever way was taken.
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace quelt_lib::fsx
