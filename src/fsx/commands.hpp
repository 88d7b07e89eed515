// The workspace commands of the front end: folder listing, preview, create, rename, trash, the
// project file list and its watch, the work tree's diff and the project's worktrees. Each body
// reads its arguments and calls the module function that does the work.
#pragma once

namespace quelt_lib::fsx {

// Installs the bodies of fs_list_dir, fs_read_preview, fs_write_text, fs_create, fs_rename,
// fs_delete, relative_path, reveal_in_explorer, list_all_files, fs_watch, git_diff and the four
// git_worktree_* commands.
void install_workspace_commands();

}  // namespace quelt_lib::fsx
