import { invoke } from '../bridge';
import type { Flag, Task } from '../delivery/api';

// The review inbox's commands.

export interface ReviewCard {
  id: string;
  title: string;
  summary: string;
  status: 'pending' | 'approved' | 'rejected';
  evidence: string[];
  sessionId?: string;
  revisionTask?: string;
}

export interface RevisionPlan {
  token: string;
  taskId: string;
  goal: string;
  reason: string;
  scope: string[];
  acceptance: string[];
  commands: string[][];
  flags: Flag[];
  newWorktree: boolean;
  base: string;
}

export const reviewList = (projectPath: string) => invoke<ReviewCard[]>('review_list', { projectPath });

export const reviewDecide = (projectPath: string, id: string, verdict: 'approved' | 'rejected', reason: string | null) =>
  invoke<null>('review_decide', { projectPath, id, verdict, reason });

export const reviewFeedback = (projectPath: string, sessionId: string, text: string) =>
  invoke<null>('review_feedback', { projectPath, sessionId, text });

export const reviewSummarize = (projectPath: string, id: string) => invoke<string>('review_summarize', { projectPath, id });

export const inboxTasks = () => invoke<Task[]>('inbox_tasks', {});

export const reviewRevisionPlan = (projectPath: string, id: string) =>
  invoke<RevisionPlan>('review_revision_plan', { projectPath, id });

export const reviewRevisionStart = (projectPath: string, id: string, token: string, ackFlags: string[]) =>
  invoke<string>('review_revision_start', { projectPath, id, token, ackFlags });
