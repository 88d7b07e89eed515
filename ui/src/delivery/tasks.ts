import { showPage } from '../state/page';
import { createStore } from '../state/store';
import type { Engine } from './api';

// How the task centre reads a task: its stage as a label and a step of the progress bar, what
// may be done with it, its duration, and the findings inside its review text.

export const ENGINE_LABELS: Record<Engine, string> = { agy: 'agy', codex: 'Codex', claude: 'Claude Code' };

export const engineLabel = (engine: string | undefined) =>
  engine === undefined ? ENGINE_LABELS.agy : (ENGINE_LABELS as Record<string, string>)[engine] ?? engine;

const STAGE_LABELS: Record<string, string> = {
  waiting: '等待派发',
  queued: '排队中',
  coding: '编码中',
  verifying: '验收中',
  reviewing: '审核中',
  committing: '提交中',
  ready: '已通过',
  completed: '已提交',
  integrated: '集成验收通过',
  paused: '已暂停',
  canceled: '已取消',
  interrupted: '等待恢复',
};

export const stageLabel = (stage: string) => STAGE_LABELS[stage] ?? stage;

const ACTIVE = new Set(['queued', 'coding', 'verifying', 'reviewing', 'committing']);

export const isActiveStage = (stage: string) => ACTIVE.has(stage);

export const PROGRESS_STEPS = 4;

const PROGRESS: Record<string, number> = {
  queued: 0,
  coding: 1,
  verifying: 2,
  reviewing: 3,
  committing: 4,
  ready: 4,
  completed: 4,
};

// The step of the bar, or null for the stages that have none (stopped, group-only, unknown).
export const stageProgress = (stage: string): number | null => PROGRESS[stage] ?? null;

// Tasks of the scheduler are run again from there, with a fresh approval.
export const canResume = (task: { stage: string; scheduled: boolean }) =>
  !task.scheduled && (task.stage === 'paused' || task.stage === 'canceled');

export function formatDuration(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  if (seconds < 1) return '不到 1 秒';
  if (seconds < 60) return `${seconds} 秒`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} 分 ${seconds % 60} 秒`;
  return `${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分`;
}

export interface Finding {
  severity: string;
  title: string;
  explanation: string;
  path: string;
  line: number;
  quote: string;
}

const isFinding = (v: unknown): v is Finding => {
  if (typeof v !== 'object' || v === null) return false;
  const f = v as Record<string, unknown>;
  return (
    typeof f.severity === 'string' &&
    typeof f.title === 'string' &&
    typeof f.explanation === 'string' &&
    typeof f.path === 'string' &&
    typeof f.line === 'number' &&
    typeof f.quote === 'string'
  );
};

// A review text ends with its findings as an indented JSON array after a blank line. JSON keeps
// line breaks inside strings escaped, so the last blank line before "[" starts the array; a text
// without one (a failed review) is all head.
export function splitReview(text: string): { head: string; findings: Finding[] | null } {
  const at = text.lastIndexOf('\n\n[');
  if (at < 0) return { head: text, findings: null };
  try {
    const parsed: unknown = JSON.parse(text.slice(at + 2));
    if (Array.isArray(parsed) && parsed.every(isFinding)) return { head: text.slice(0, at), findings: parsed };
  } catch {
    // Not the findings array: the whole text is shown as it is.
  }
  return { head: text, findings: null };
}

// The task that the task centre opens next, handed over by the page that started it.
export const taskToOpen = createStore<string | null>(null);

export function openInTaskCentre(id: string): void {
  taskToOpen.set(id);
  showPage('tasks');
}

// The task branch the runner commits on.
export const taskBranch = (id: string) => `quelt/delivery-${id}`;

// What the user does next with a task that has stopped or finished, in one line; null while it runs.
export function nextStep(task: { id: string; stage: string; scheduled: boolean; worktree: string | null }): string | null {
  switch (task.stage) {
    case 'ready':
      return '下一步：改动已通过验收与评审，但未提交，留在任务 worktree 中。请查看下方改动，在该 worktree 中提交后，到 Worktree 面板用「合并并移除」合回主分支。';
    case 'completed':
      return `下一步：改动已提交到任务分支「${taskBranch(task.id)}」。到 Worktree 面板用「合并并移除」把它合回主分支。`;
    case 'integrated':
      return '下一步：组合改动已在集成 worktree 中通过验收，尚未提交。在该 worktree 中提交后，到 Worktree 面板用「合并并移除」合回主分支。';
    case 'paused':
      return task.scheduled
        ? '下一步：此任务来自定时任务，请在定时任务中重新批准运行。'
        : '下一步：查看阶段说明与最近错误，处理原因后点「恢复」继续执行。';
    case 'canceled':
      return task.scheduled ? '下一步：此任务来自定时任务，请在定时任务中重新批准运行。' : '下一步：任务已取消；要继续，点「恢复」重新执行。';
    case 'interrupted':
      return task.scheduled
        ? '下一步：此任务来自定时任务，请在定时任务中重新批准运行。'
        : '下一步：应用退出时任务被打断，下次启动应用时会自动继续。';
    default:
      return null;
  }
}
