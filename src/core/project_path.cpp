/*
 * Turns a path given as text into a location below a root, or refuses it. resolve_project_path
 * splits the text into components, drops the root's own from an absolute path, then walks the rest
 * down from the root, canonicalising what exists and appending the names that don't.
 * resolve_scope_entry builds on it and compares the wanted kind with the one on disk. Nothing is
 * created or held open, so an answer describes the disk only as it was during the walk.
 */
#include "core/project_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::core {

namespace {

namespace fs = std::filesystem;

// The views point into `path`, whose text must outlive them. "./a//b/." gives ".", "a", "b".
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // An inner "." names nothing; a leading one stays and is refused below.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The components of `root` as written, repeated and trailing separators and inner "." ignored.
std::vector<std::string_view> root_components(std::string_view root) {
  std::vector<std::string_view> parts;
  for (std::string_view part : split_components(root)) {
    if (part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

Result<fs::path> resolve_project_path(const fs::path& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(kPathInvalidComponent);
  const std::string rootText = root.string();
  std::vector<std::string_view> parts = split_components(path);
  if (!path.empty() && path.front() == '/') {
    const std::vector<std::string_view> want = root_components(rootText);
    for (size_t i = 0; i < want.size(); ++i) {
      // Whole components are compared: under root "/srv/app", "/srv/app/x" leaves "x", while
      // "/srv/apple" fails at the second one.
      if (i >= parts.size() || parts[i] != want[i]) return fail(kPathOutsideRoot);
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(want.size()));
  }

  std::error_code ec;
  const fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (parts.empty()) return fail(kPathEmpty);

  fs::path current = root;
  bool missing = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view name = parts[i];
    if (name == "." || name == "..") return fail(kPathInvalidComponent);
    if (text::ascii_iequals(name, ".git")) return fail(kPathGitMetadata);
    current /= std::string(name);
    // Nothing below a missing component can exist, so the remaining names are only checked as text
    // and appended.
    if (missing) continue;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        missing = true;
        continue;
      }
      return fail(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(kPathThroughLink);
    if (!S_ISDIR(st.st_mode) && i + 1 < parts.size()) return fail(kPathThroughLink);
    fs::path resolved = fs::canonical(current, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // Compared with the canonical root, because `root` itself may be reached through a link.
    if (!lexically_within(resolved, canonicalRoot)) return fail(kPathOutsideRoot);
    current = std::move(resolved);
  }
  return current;
}

Result<ScopeTarget> resolve_scope_entry(const fs::path& root, std::string_view trimmed) {
  Result<fs::path> resolved = resolve_project_path(root, trimmed);
  QUELT_RETURN_IF_ERROR(resolved);
  ScopeTarget target{std::move(*resolved), trimmed.ends_with("/"), false};
  struct stat st;
  // The resolved path has lost its trailing slash, so the wanted kind comes from `trimmed`: "src/"
  // differs when src is a plain file.
  target.kind_differs = ::stat(target.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) != target.is_dir;
  return target;
}

}  // namespace quelt_lib::core
