// The workspace commands as the backend answers them: folder listings, previews, file changes,
// the work tree's diff and the project's worktrees.
import { invoke } from '../bridge';

export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  mtimeMs: number;
}

export interface FilePreview {
  kind: 'text' | 'markdown' | 'image' | 'binary' | 'toolarge';
  content: string;
  mime: string;
  mtimeMs: number;
  size: number;
}

export interface DiffLine {
  kind: 'context' | 'add' | 'del';
  content: string;
  oldLine: number | null;
  newLine: number | null;
}

export interface DiffHunk {
  header: string;
  lines: DiffLine[];
}

export interface DiffFile {
  path: string;
  oldPath: string | null;
  added: number;
  deleted: number;
  isNew: boolean;
  isDeleted: boolean;
  isBinary: boolean;
  truncated: boolean;
  hunks: DiffHunk[];
}

export interface GitDiff {
  isGitRepo: boolean;
  noHead: boolean;
  files: DiffFile[];
  error: string;
}

export interface WorktreeInfo {
  path: string;
  branch: string;
  head: string;
  isMain: boolean;
  isDetached: boolean;
  dirty: boolean;
}

export interface WorktreeList {
  isGitRepo: boolean;
  currentBranch: string;
  worktrees: WorktreeInfo[];
  error: string;
}

export const listDir = (path: string) => invoke<FsEntry[]>('fs_list_dir', { path });
export const readPreview = (path: string) => invoke<FilePreview>('fs_read_preview', { path });
export const createEntry = (path: string, isDir: boolean) => invoke<null>('fs_create', { path, isDir });
export const renameEntry = (path: string, newName: string) => invoke<string>('fs_rename', { path, newName });
export const deleteEntry = (path: string) => invoke<null>('fs_delete', { path });
export const watchProject = (projectPath: string) => invoke<null>('fs_watch', { projectPath });
export const gitDiff = (projectPath: string) => invoke<GitDiff>('git_diff', { projectPath });
export const worktreeList = (projectPath: string) => invoke<WorktreeList>('git_worktree_list', { projectPath });

export function worktreeCreate(projectPath: string, branch: string, baseRef: string) {
  const args: { projectPath: string; branch: string; baseRef?: string } = { projectPath, branch };
  if (baseRef.trim() !== '') args.baseRef = baseRef;
  return invoke<WorktreeInfo>('git_worktree_create', args);
}

export function worktreeRemove(
  mainRepoPath: string,
  worktree: WorktreeInfo,
  force: boolean,
  deleteBranch: boolean,
) {
  const args: { mainRepoPath: string; worktreePath: string; force: boolean; deleteBranch: boolean; branch?: string } = {
    mainRepoPath,
    worktreePath: worktree.path,
    force,
    deleteBranch,
  };
  // A detached worktree has no branch to name.
  if (worktree.branch !== '') args.branch = worktree.branch;
  return invoke<string>('git_worktree_remove', args);
}

export function worktreeMergeAndRemove(mainRepoPath: string, worktree: WorktreeInfo, deleteBranch: boolean) {
  return invoke<string>('git_worktree_merge_and_remove', {
    mainRepoPath,
    worktreePath: worktree.path,
    branch: worktree.branch,
    deleteBranch,
  });
}
