/*
 * Decides which paths the index skips and under which name the others are stored. Both public
 * functions first cut a path down to its components below the project and fall back to the whole
 * path when it lies elsewhere. Stored names use forward slashes and valid UTF-8.
 */
#include <algorithm>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "index/detail/scan_paths.hpp"
#include "index/scan.hpp"

namespace quelt_lib::index {
namespace detail {

bool skipped_name(std::string_view name) {
  return name == "out" || name == ".git" || name == "dist" || name == "target" || name == "node_modules";
}

std::string rel_text(std::string_view raw) {
  std::string text = core::text::is_valid_utf8(raw) ? std::string(raw) : core::text::from_utf8_lossy(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Compares whole components, so /a/bc is not below /a/b; the project itself gives an empty list,
// not nullopt.
std::optional<std::vector<std::string_view>> components_below(std::string_view project, std::string_view path) {
  core::PathParts base = core::split_path(project);
  core::PathParts full = core::split_path(path);
  if (base.absolute != full.absolute || base.parts.size() > full.parts.size()) return std::nullopt;
  for (size_t i = 0; i < base.parts.size(); ++i) {
    if (base.parts[i] != full.parts[i]) return std::nullopt;
  }
  return std::vector<std::string_view>(full.parts.begin() + static_cast<std::ptrdiff_t>(base.parts.size()),
                                       full.parts.end());
}

}  // namespace detail

using detail::components_below;
using detail::rel_text;
using detail::skipped_name;

bool skip_index_dir(std::string_view project, std::string_view path) {
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  // Only folders below the project count: with project /w/out/p, the path /w/out/p/a.c is kept
  // although out lies above it.
  std::vector<std::string_view> parts = below ? *below : core::split_path(path).parts;
  for (std::string_view part : parts) {
    if (core::text::is_valid_utf8(part) && skipped_name(part)) return true;
  }
  return false;
}

std::string index_rel_path(std::string_view project, std::string_view path) {
  std::optional<std::vector<std::string_view>> below = components_below(project, path);
  if (!below) return rel_text(path);
  std::string joined;
  for (std::string_view part : *below) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return rel_text(joined);
}

}  // namespace quelt_lib::index
