import { showWorktree } from '../files/show_worktree';
import { Button } from '../lib/controls';
import './taskcentre.css';

// One line saying what the user does next, with the way to the task's worktree when it has one.
export function NextStep({ text, worktree }: { text: string; worktree: string | null }) {
  return (
    <p class="task-next-step" role="note" aria-label="下一步">
      <span>{text}</span>
      {worktree && (
        <Button class="task-open-worktree" onClick={() => showWorktree(worktree)}>
          在 Worktree 面板中打开
        </Button>
      )}
    </p>
  );
}
