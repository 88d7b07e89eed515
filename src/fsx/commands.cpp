/*
 * Connects the names of the file, watch and Git commands to the functions that do the work. A body
 * reads its arguments, checks the paths it will act on, calls into fsx, watch or gitdiff, and
 * turns the outcome into a JSON answer or an error. install_workspace_commands registers the
 * bodies; nothing else here is visible outside. The bodies keep no state of their own: shared
 * objects such as the watch state, the shell app and the terminal table are looked up when a
 * command runs.
 */
#include "fsx/commands.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "ipc/command_table.hpp"
#include "state/shell_app.hpp"
#include "state/state_registry.hpp"
#include "fsx/entries.hpp"
#include "fsx/paths.hpp"
#include "fsx/search.hpp"
#include "fsx/trash.hpp"
#include "gitdiff/diff.hpp"
#include "gitdiff/worktree.hpp"
#include "index/index_commands.hpp"
#include "index/index_state.hpp"
#include "platform/platform.hpp"
#include "terminals/pty_control.hpp"
#include "watch/watch.hpp"

namespace quelt_lib::fsx {

namespace {

using core::json::ordered_json;

template <class T>
CommandResult from_result(const core::Result<T>& result) {
  QUELT_RETURN_IF_ERROR(result);
  // These types convert to JSON directly; any other needs a to_json overload that can be found for
  // it, or the instantiation does not compile. The branch has to be if constexpr, since a plain if
  // would also demand a to_json for strings and numbers.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, uint64_t> ||
                std::is_same_v<T, std::vector<std::string>>) {
    return ordered_json(*result);
  } else {
    return to_json(*result);
  }
}

// The paths a command acts on are checked once its arguments are read, before anything is
// touched. Rename and delete answer a path without a parent folder with their root guard first.
core::Status check_paths(std::initializer_list<std::string_view> paths) { return check_outside_paths(paths); }

core::Status check_guarded_path(std::string_view path) {
  // For a path that both tests would refuse, the caller gets kRootRefused and not the message of
  // the general check.
  if (root_guard_refuses(path)) return core::fail(kRootRefused);
  return check_paths({path});
}

// ---- Files -----------------------------------------------------------------------------------

CommandResult fs_list_dir_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  if (core::Status checked = check_paths({path}); !checked) return from_status(checked);
  return from_result(list_dir_entries(path));
}

CommandResult fs_read_preview_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  if (core::Status checked = check_paths({path}); !checked) return from_status(checked);
  return from_result(read_file_preview(path));
}

CommandResult fs_write_text_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  const std::string content = call.arg<std::string>("content");
  const uint64_t expectedMtimeMs = call.arg<uint64_t>("expectedMtimeMs");
  if (core::Status checked = check_paths({path}); !checked) return from_status(checked);
  // Unlike create and delete, which answer with a bare status, a write also returns the value its
  // function produced.
  return from_result(fs_write_text_checked(path, content, expectedMtimeMs));
}

CommandResult fs_create_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  const bool isDir = call.arg<bool>("isDir");
  if (core::Status checked = check_paths({path}); !checked) return from_status(checked);
  return from_status(fs_create_entry(path, isDir));
}

CommandResult fs_rename_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  const std::string newName = call.arg<std::string>("newName");
  if (core::Status checked = check_guarded_path(path); !checked) return from_status(checked);
  // Only the existing path has been checked at this point; newName is passed on unchanged, and
  // judging it is left to fs_rename_entry.
  return from_result(fs_rename_entry(path, newName));
}

CommandResult fs_delete_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  if (core::Status checked = check_guarded_path(path); !checked) return from_status(checked);
  return from_status(trash_path(path));
}

// The one body here without a path check. Anything added to it that opens or changes either path
// needs check_paths first, as in its neighbours.
CommandResult relative_path_command(CommandCall& call) {
  const std::string base = call.arg<std::string>("base");
  const std::string path = call.arg<std::string>("path");
  return ordered_json(relative_path(base, path));
}

CommandResult reveal_in_explorer_command(CommandCall& call) {
  const std::string path = call.arg<std::string>("path");
  if (core::Status checked = check_paths({path}); !checked) return from_status(checked);
  return from_status(reveal_in_finder(path));
}

CommandResult list_all_files_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  if (core::Status checked = check_paths({projectPath}); !checked) return from_status(checked);
  core::Result<std::vector<std::string>> listed = list_all_files(projectPath);
  QUELT_RETURN_IF_ERROR(listed);
  // The list is serialised straight to text and handed over as the finished answer, which spares
  // building a JSON value for each file of a large project. The text therefore has to be complete,
  // valid JSON by itself.
  return call.answer_compact(core::json::to_compact_strings(*listed));
}

// ---- Watch -----------------------------------------------------------------------------------

CommandResult fs_watch_command(CommandCall& call) {
  std::shared_ptr<watch::WatchState> state = call.state<watch::WatchState>("state");
  const std::string projectPath = call.arg<std::string>("projectPath");
  if (core::Status checked = check_paths({projectPath}); !checked) return from_status(checked);
  // Tested before the watch starts, because the emit callback below keeps this pointer and calls
  // through it for every event.
  platform::App* app = shell_app();
  if (app == nullptr) return core::fail(kShellNotReady);
  // The app handle lives as long as the process, so the batching thread may keep it.
  watch::EmitFn emit = [app](std::string name, std::string json) { (void)app->emit(name, json); };
  watch::WatchOptions options;
  // Captures nothing and looks both states up again for each batch, so the watch does not keep
  // them alive and can start before they are registered. If either is missing, the batch is not
  // queued for the index. The shared pointers hold the states for the length of the call; the
  // inner app is the AppState, not the shell app above.
  options.on_batch = [](const std::string& project, const std::vector<std::string>& paths) {
    auto app = app_registry().try_get<AppState>();
    auto index = app_registry().try_get<index::IndexState>();
    if (app && index) index::queue_watched_paths(*app, *index, project, paths);
  };
  return from_status(watch::fs_watch(*state, projectPath, std::move(emit), std::move(options)));
}

// ---- Git -------------------------------------------------------------------------------------

CommandResult git_diff_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  if (core::Status checked = check_paths({projectPath}); !checked) return from_status(checked);
  // There is no Result to unwrap here, unlike in git_worktree_create_command; what diff_worktree
  // returns goes to to_json directly.
  return gitdiff::to_json(gitdiff::diff_worktree(projectPath));
}

CommandResult git_worktree_list_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  if (core::Status checked = check_paths({projectPath}); !checked) return from_status(checked);
  return gitdiff::to_json(gitdiff::worktree_list(projectPath));
}

CommandResult git_worktree_create_command(CommandCall& call) {
  const std::string projectPath = call.arg<std::string>("projectPath");
  const std::string branch = call.arg<std::string>("branch");
  // A missing baseRef stays an empty optional, so the choice of a starting point is left to
  // worktree_create.
  const std::optional<std::string> baseRef = call.opt_arg<std::string>("baseRef");
  if (core::Status checked = check_paths({projectPath}); !checked) return from_status(checked);
  core::Result<gitdiff::WorktreeInfo> made = gitdiff::worktree_create(projectPath, branch, baseRef);
  QUELT_RETURN_IF_ERROR(made);
  return gitdiff::to_json(*made);
}

// A worktree's terminal is ended before its folder goes; without the terminal table there is
// no terminal to end.
void stop_tab(const std::string& tabId) {
  // Passed as a callback to both removal functions, so they decide when the terminal ends relative
  // to their other steps. The shared pointer keeps the state alive until the session has been
  // removed.
  if (std::shared_ptr<AppState> state = app_registry().try_get<AppState>()) terminals::pty_session_remove(*state, tabId);
}

CommandResult git_worktree_remove_command(CommandCall& call) {
  const std::string mainRepoPath = call.arg<std::string>("mainRepoPath");
  const std::string worktreePath = call.arg<std::string>("worktreePath");
  const std::optional<std::string> branch = call.opt_arg<std::string>("branch");
  const bool force = call.arg<bool>("force");
  const bool deleteBranch = call.arg<bool>("deleteBranch");
  const std::optional<std::string> tabId = call.opt_arg<std::string>("tabId");
  // Both paths are checked in one call before any work starts, so a refused worktree path leaves
  // the main repository and the terminal untouched as well.
  if (core::Status checked = check_paths({mainRepoPath, worktreePath}); !checked) return from_status(checked);
  return from_result(
      gitdiff::worktree_remove(mainRepoPath, worktreePath, branch, force, deleteBranch, tabId, stop_tab));
}

CommandResult git_worktree_merge_and_remove_command(CommandCall& call) {
  const std::string mainRepoPath = call.arg<std::string>("mainRepoPath");
  const std::string worktreePath = call.arg<std::string>("worktreePath");
  // Required here, while plain removal takes it as optional, because a merge has to know which
  // branch to take. There is also no force argument to pass on.
  const std::string branch = call.arg<std::string>("branch");
  const bool deleteBranch = call.arg<bool>("deleteBranch");
  const std::optional<std::string> tabId = call.opt_arg<std::string>("tabId");
  if (core::Status checked = check_paths({mainRepoPath, worktreePath}); !checked) return from_status(checked);
  return from_result(
      gitdiff::worktree_merge_and_remove(mainRepoPath, worktreePath, branch, deleteBranch, tabId, stop_tab));
}

}  // namespace

// The strings are the names callers use, so renaming one breaks them even though the C++ function
// keeps its name. The bodies find their state only when called, so this may run before the watch
// state or the shell app exists.
void install_workspace_commands() {
  install_command_body("fs_list_dir", fs_list_dir_command);
  install_command_body("fs_read_preview", fs_read_preview_command);
  install_command_body("fs_write_text", fs_write_text_command);
  install_command_body("fs_create", fs_create_command);
  install_command_body("fs_rename", fs_rename_command);
  install_command_body("fs_delete", fs_delete_command);
  install_command_body("relative_path", relative_path_command);
  install_command_body("reveal_in_explorer", reveal_in_explorer_command);
  install_command_body("list_all_files", list_all_files_command);
  install_command_body("fs_watch", fs_watch_command);
  install_command_body("git_diff", git_diff_command);
  install_command_body("git_worktree_list", git_worktree_list_command);
  install_command_body("git_worktree_create", git_worktree_create_command);
  install_command_body("git_worktree_remove", git_worktree_remove_command);
  install_command_body("git_worktree_merge_and_remove", git_worktree_merge_and_remove_command);
}

}  // namespace quelt_lib::fsx
