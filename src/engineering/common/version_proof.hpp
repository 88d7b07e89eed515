// The content version of a git worktree: one object id over HEAD, the index and the name, kind,
// mode, link target and bytes of every tracked or untracked (not ignored) path, so that equal
// texts mean an unchanged worktree. Acceptance results, reviews and delivery handoffs carry it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quelt_lib::engineering::delivery {

inline constexpr const char* kProofNotTopLevel = "验收与评审须在 Git Worktree 根目录执行";
inline constexpr const char* kProofSubmodule = "当前 Worktree 含子模块，无法给出完整版本证明";
inline constexpr const char* kProofUnsupported = "版本检查仅支持普通文件，内容总量上限为 256 MiB";
inline constexpr const char* kProofFileChanging = "取版本时文件正在变化，请重试";
inline constexpr const char* kProofNonUtf8Path = "存在非 UTF-8 路径";
inline constexpr const char* kProofInvalidPath = "无效 Git 路径";
inline constexpr const char* kProofNoPipe = "Git 摘要管道不可用";
inline constexpr const char* kProofNoVersion = "Git 未生成内容版本";
inline constexpr uint64_t kProofContentBudget = 268435456;

// git's -z output split at NUL: the pieces in byte order, without duplicates or empties.
std::set<std::string> split_at_nul(std::string_view rest);

// `git ls-files --cached --others --exclude-standard -z`: raw paths in byte order, no empties.
core::Result<std::set<std::string>> git_tracked_files(const std::filesystem::path& folder);
// git with `args` (ending in -z) in `folder`, its output as UTF-8 text split at NUL: the paths
// in byte order, no empties.
core::Result<std::set<std::string>> git_path_set(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& args);

// Blocking: runs git several times and reads every listed file. The folder must be its
// worktree's top level. Files are opened without following links and without blocking, and each
// must be the regular file that lstat saw, with that size and time; anything else (a file swapped
// for a link, a FIFO or a device meanwhile) is kProofFileChanging.
core::Result<std::string> worktree_version_proof(const std::filesystem::path& folder);

// Writes the framed stream for `paths` (below `worktree`) after the HEAD and stage frames into
// `fd`, in pieces of at most 8 KiB.
core::Status stream_version_manifest(int fd, const std::string& head, const std::string& stage,
                                     const std::filesystem::path& worktree, const std::set<std::string>& paths);

}  // namespace quelt_lib::engineering::delivery
