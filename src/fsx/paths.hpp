// Path rules shared by the file operations: the parent and name of a path as the file commands
// read them, the root guard, and a rename that never replaces. Containment is core's
// (core::path_is_within, core::lexically_within).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::fsx {

inline constexpr const char* kRootRefused = "不允许对磁盘根目录执行此操作";

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view raw);

// core::check_outside_path for each path in turn; the first refusal is the answer.
core::Status check_outside_paths(std::initializer_list<std::string_view> paths);
core::Status check_outside_paths(const std::vector<std::string>& paths);

// The folder part: nullopt for "/" and "", "" for a bare name ("a.txt", "..").
std::optional<std::string> parent_of(std::string_view path);
// The last component when it is a plain name (not "..", ".", nor a root).
std::optional<std::string> file_name_of(std::string_view path);
// `dir` + "/" + `name`, without doubling a "/" that `dir` already ends with.
std::string join_path(std::string_view dir, std::string_view name);

// True for a path without a parent folder (the root, a bare name): such paths are refused by
// rename, delete, copy, move and zip.
bool root_guard_refuses(std::string_view path);

// core::resolve_path for every component but the last, so that a link named by `path` stays itself.
std::filesystem::path resolve_parent(const std::filesystem::path& path);

// rename(2) that never replaces what is at `to` (false with errno set when it would, or fails).
bool rename_no_replace(const std::string& from, const std::string& to);

}  // namespace quelt_lib::fsx
