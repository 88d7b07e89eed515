// Path rules shared by the file operations: the parent and name of a path as the file commands
// read them, the root guard, containment tested on whole components, and a rename that never
// replaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::fsx {

inline constexpr const char* kRootRefused = "不允许对磁盘根目录执行此操作";

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view raw);

// The components of a path: repeated and trailing "/" and inner "." dropped, a leading "." kept.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
PathParts split_path(std::string_view path);

// The folder part: nullopt for "/" and "", "" for a bare name ("a.txt", "..").
std::optional<std::string> parent_of(std::string_view path);
// The last component when it is a plain name (not "..", ".", nor a root).
std::optional<std::string> file_name_of(std::string_view path);
// `dir` + "/" + `name`, without doubling a "/" that `dir` already ends with.
std::string join_path(std::string_view dir, std::string_view name);

// True for a path without a parent folder (the root, a bare name): such paths are refused by
// rename, delete, copy, move and zip.
bool root_guard_refuses(std::string_view path);

// Absolute form with links, "." and ".." resolved as far as the path exists; the rest lexical.
std::filesystem::path resolve_path(const std::filesystem::path& path);
// The same for every component but the last, so that a link named by `path` stays itself.
std::filesystem::path resolve_parent(const std::filesystem::path& path);

// True when `inner` is `outer` or lies below it, compared component by component as given, so
// "/a/bc" is not below "/a/b".
bool is_component_prefix(const std::filesystem::path& outer, const std::filesystem::path& inner);
// The same after resolving both.
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// rename(2) that never replaces what is at `to` (false with errno set when it would, or fails).
bool rename_no_replace(const std::string& from, const std::string& to);

}  // namespace quelt_lib::fsx
