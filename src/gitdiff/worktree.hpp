// A project's git worktrees: listing those the application made beside the repository, creating
// one for a branch, and ending one by removal or by merging its branch back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::gitdiff {

using core::json::ordered_json;

struct WorktreeInfo {
  std::string path;
  std::string branch;  // without refs/heads/
  std::string head;    // abbreviated to 8 characters
  bool isMain = false;
  bool isDetached = false;
  bool dirty = false;
};

struct WorktreeList {
  bool isGitRepo = false;
  std::string currentBranch;
  std::vector<WorktreeInfo> worktrees;
  std::string error;
};

// <parent of folder>/.quelt-worktrees/<folder name or "repo">; nullopt without a parent.
std::optional<std::filesystem::path> worktree_container(const std::filesystem::path& folder);
// `status --porcelain` printed something; a failing command counts as clean.
bool worktree_is_dirty(const std::string& folder);
// The same, but a failing command is an error carrying git's message.
core::Result<bool> worktree_dirty_checked(const std::string& folder);
// The branch as a folder name: [A-Za-z0-9_.-] kept, others "-", ends trimmed, 64 at most.
std::string worktree_folder_name(const std::string& branch);

std::vector<WorktreeInfo> parse_worktree_porcelain(const std::string& text);
WorktreeList worktree_list(const std::string& projectPath);
core::Result<WorktreeInfo> worktree_create(const std::string& projectPath, const std::string& branch,
                                           const std::optional<std::string>& baseRef);

// Canonical folders of the worktrees of a repository whose top level is `projectPath`.
std::vector<std::filesystem::path> project_worktrees(const std::string& projectPath);
std::vector<std::filesystem::path> parse_worktree_record(const std::string& output);

// Ends the terminal tab that runs in a worktree before its folder goes (pty_session_remove).
using StopTab = std::function<void(const std::string& tabId)>;

core::Status remove_worktree_dir(const std::string& mainRepoPath, const std::string& worktreePath, bool force,
                                 const std::optional<std::string>& tabId, const StopTab& stop_tab);
core::Result<std::string> worktree_remove(const std::string& mainRepoPath, const std::string& worktreePath,
                                          const std::optional<std::string>& branch, bool force, bool deleteBranch,
                                          const std::optional<std::string>& tabId, const StopTab& stop_tab);
core::Result<std::string> worktree_merge_and_remove(const std::string& mainRepoPath, const std::string& worktreePath,
                                                    const std::string& branch, bool deleteBranch,
                                                    const std::optional<std::string>& tabId,
                                                    const StopTab& stop_tab);

ordered_json to_json(const WorktreeInfo& w);
ordered_json to_json(const WorktreeList& l);

}  // namespace quelt_lib::gitdiff
