import { invoke } from '../bridge';

// The delivery commands of the automatic-task form and the task centre.

export interface Draft {
  goal: string;
  scope: string[];
  commands: string[][];
  questions: string[];
  acceptance: string[];
  base: string;
}

export interface Flag {
  code: string;
  message: string;
}

export type Engine = 'agy' | 'codex' | 'claude';

// Keys in the order the backend writes a request.
export interface DeliveryRequest {
  goal: string;
  scope: string[];
  commands: string[][];
  autoCommit: boolean;
  codingModel: string | null;
  reviewModel: string | null;
  codingFallbackModel: string | null;
  reviewFallbackModel: string | null;
  codingEngine?: Engine;
  reviewEngine?: Engine;
  acceptance?: string[];
}

// By agy (may take minutes) or, with `manual`, only the goal and the base commit.
export const autoDeliveryDraft = (sourcePath: string, goal: string, manual: boolean) =>
  invoke<Draft>('auto_delivery_draft', { sourcePath, goal, manual });

export const deliveryFlags = (scope: string[], commands: string[][]) =>
  invoke<Flag[]>('delivery_flags', { scope, commands });

export const autoDeliveryStart = (
  projectPath: string,
  sourcePath: string,
  request: DeliveryRequest,
  expectedBase: string,
  ackFlags: string[],
) => invoke<Task>('auto_delivery_start', { projectPath, sourcePath, request, expectedBase, ackFlags });

// A task as the backend lists it; absent keys have no value.
export interface Task {
  id: string;
  projectPath: string;
  goal: string;
  stage: string;
  detail: string;
  worktree: string | null;
  commit: string | null;
  verification: string | null;
  review: string | null;
  implementation?: string;
  sourceSessionId?: string;
  base?: string;
  scheduled: boolean;
  groupActive?: boolean;
  codingEngine?: string;
  reviewEngine?: string;
  repairs?: number;
  durationMs?: number;
  lastError?: string;
}

// The project's tasks, newest first.
export const autoDeliveryList = (projectPath: string) => invoke<Task[]>('auto_delivery_list', { projectPath });

// Raises the running task's cancel flag; the run itself ends the task.
export const autoDeliveryCancel = (id: string) => invoke<null>('auto_delivery_cancel', { id });

export const autoDeliveryResume = (id: string) => invoke<Task>('auto_delivery_resume', { id });
