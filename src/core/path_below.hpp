// Writers of files under a configuration root (a project's .agents/, the user's agent CLI
// folders) must not be led elsewhere by a link planted below that root, nor climb out of it.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace quelt_lib::core {

inline constexpr const char* kPathThroughLink = "路径经过符号链接，已拒绝写入";
inline constexpr const char* kPathClimbs = "路径含有 . 或 .. 片段，已拒绝";

// True when a component of the path is "." or "..".
bool has_dot_component(const std::filesystem::path& path);

// `path` must lie lexically below `root`, with no "." or ".." component (kPathClimbs), and no
// component below `root` that exists may be a symbolic link (kPathThroughLink). Components that
// do not exist yet are fine: the writer creates them. The root itself may be a link.
Status check_path_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace quelt_lib::core
