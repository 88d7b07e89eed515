// Paths that arrive from outside (an agent's write target, a scope the user typed, a delivery
// task's allowed paths) resolved inside a project folder, one component at a time, so that no
// link, "..", or Git metadata can carry a write out of the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::core {

inline constexpr const char* kPathOutsideRoot = "路径在工作目录外";
inline constexpr const char* kPathEmpty = "请指定工作目录中的文件或子目录";
inline constexpr const char* kPathInvalidComponent = "路径包含跳转或无效前缀";
inline constexpr const char* kPathGitMetadata = "路径指向 Git 元数据";
inline constexpr const char* kPathThroughLink = "路径经过链接或无效目录";

// `path` is relative to `root`, or absolute and lexically under it. The result is canonical up to
// its last existing component, followed by the names still to be created. Refused: a path outside
// the root, no component, ".", "..", a NUL byte anywhere (the system calls would see a shorter
// path than the one approved), a component ".git" in any letter case, an existing component that
// is a link, an existing non-final component that is not a folder. A failure to canonicalise the
// root or to inspect a component gives the system's text.
Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root, std::string_view path);

// A scope entry (already trimmed) resolved inside the root: a trailing "/" names a folder, and
// `kind_differs` tells that the path exists (a final link followed) as the other kind. A path not
// there yet may still be created, so it has no kind to differ from.
struct ScopeTarget {
  std::filesystem::path path;
  bool is_dir = false;
  bool kind_differs = false;
};
Result<ScopeTarget> resolve_scope_entry(const std::filesystem::path& root, std::string_view trimmed);

}  // namespace quelt_lib::core
