// The only ways the application runs git, and the helpers that turn a folder into a trustworthy
// repository path. Many components call these, so their argument lists and messages are fixed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace quelt_lib::gitdiff {

// Every git below runs with `-c core.fsmonitor=false`, and a `diff`, `show` or `log` with
// `--no-ext-diff --no-textconv` after it: a repository's own configuration names no program
// that runs when we only read it. Its hooks are left alone.

// `git -c core.fsmonitor=false` in `dir` with GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR and
// GIT_INDEX_FILE removed from the environment, not started; callers append arguments and may set
// variables.
core::ProcessSpec git_command(const std::filesystem::path& dir);

// git_command(dir) + args. Output: stdout as bytes. Errors: "Git 启动失败：<os error>",
// "Git 无法读取工作树：<trimmed stderr>".
core::Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Canonical top level of the work tree holding `dir`.
core::Result<std::filesystem::path> git_toplevel(const std::filesystem::path& dir);

// Canonical form of an existing folder; "工作目录不可用" when it is not a folder.
core::Result<std::filesystem::path> canonical_work_dir(const std::filesystem::path& path);

// The main work tree of the repository `path` belongs to (also from a linked worktree); `path`
// itself, unchanged, whenever that cannot be established.
std::filesystem::path main_worktree_root(const std::filesystem::path& path);

// The path as UTF-8 text ("项目路径不是 UTF-8" otherwise), a leading "\\?\" removed.
core::Result<std::string> project_path_utf8(const std::filesystem::path& path);

// git -c core.fsmonitor=false -c core.quotepath=false -C <dir> <args…> in the application's own environment. Errors:
// "无法执行 git（未安装或不在 PATH）: <os error>", else trimmed stderr (or stdout when empty).
core::Result<std::string> git_in_dir(const std::string& dir, const std::vector<std::string>& args);

// git -c core.fsmonitor=false -C <dir> <args…> for the diff. Errors: the start failure as above, else trimmed stderr.
core::Result<std::string> git_diff_runner(const std::string& dir, const std::vector<std::string>& args);

// The strict UTF-8 check of git's output, with the decoder's error text.
core::Result<std::string> decode_utf8_strict(std::string bytes);

}  // namespace quelt_lib::gitdiff
