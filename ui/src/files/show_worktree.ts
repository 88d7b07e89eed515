import { showPage } from '../state/page';
import { createStore } from '../state/store';

// A worktree that another page (a delivery task) wants shown in the project's Worktree panel.
export const worktreeToShow = createStore<string | null>(null);

export function showWorktree(path: string): void {
  worktreeToShow.set(path);
  showPage('project');
}
