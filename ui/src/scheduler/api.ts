import { invoke } from '../bridge';
import type { DeliveryRequest, Flag, Task as DeliveryTask } from '../delivery/api';

// A task's schedule, as the backend reads and writes it.
export type ScheduleKind = 'once' | 'daily' | 'weekly' | 'cron';

export interface Schedule {
  kind: ScheduleKind;
  timezone: string;
  // "YYYY-MM-DDTHH:mm" (once), "HH:mm" (daily, weekly) or five cron fields.
  value: string;
  // 1 Monday … 7 Sunday; only a weekly schedule has one.
  weekday: number | null;
}

// The next run time in ms since the epoch; null when a once time has passed.
export const schedulerPreview = (schedule: Schedule) => invoke<number | null>('scheduler_preview', { schedule });

// What a task runs: the built-in TODO/FIXME check, or a background delivery that waits for the
// user's approval on every run.
export type TaskKind = 'todo' | 'delivery';

export interface ScheduledTask {
  id: string; // empty for a task not saved yet
  version: number;
  name: string;
  projectPath: string;
  workDir: string;
  kind: TaskKind;
  expertId: string | null;
  request: DeliveryRequest | null;
  schedule: Schedule;
  paused: boolean;
  nextAt: number | null;
  retryOnFailure: boolean;
  graceMinutes: number;
  retryAt?: number;
  retryCount?: number;
  retrySlot?: number;
}

// The snapshot of the expert a pending delivery run was bound to.
export interface ExpertSnapshot {
  id: string;
  name: string;
  workingDir: string;
  [key: string]: unknown;
}

export type RunStatus = 'running' | 'pending' | 'succeeded' | 'failed' | 'cancelled' | 'interrupted' | 'skipped' | 'paused';

export interface ScheduledRun {
  id: string;
  taskId: string;
  version: number;
  name: string;
  projectPath: string;
  workDir: string;
  status: RunStatus;
  scheduledAt: number;
  finishedAt: number | null;
  detail: string;
  deliveryId: string | null;
  base: string | null;
  flags: Flag[];
  request: DeliveryRequest | null;
  expertId: string | null;
  expert: ExpertSnapshot | null;
}

export interface SchedulerList {
  tasks: ScheduledTask[];
  runs: ScheduledRun[];
}

export const schedulerList = () => invoke<SchedulerList>('scheduler_list');
// The task as stored: its id, new version, canonical folder and next time.
export const schedulerSave = (task: ScheduledTask) => invoke<ScheduledTask>('scheduler_save', { task });
export const schedulerPause = (id: string, paused: boolean) => invoke<null>('scheduler_pause', { id, paused });
export const schedulerDelete = (id: string) => invoke<null>('scheduler_delete', { id });
// The run's id; the same requestId always answers the same run.
export const schedulerRun = (id: string, requestId: string) => invoke<string>('scheduler_run', { id, requestId });
export const schedulerCancel = (runId: string) => invoke<null>('scheduler_cancel', { runId });
// Starts a pending delivery run once every flag's code is acknowledged; the started delivery task.
export const schedulerApprove = (runId: string, ackFlags: string[]) =>
  invoke<DeliveryTask>('scheduler_approve', { runId, ackFlags });

// The refusal of a save prepared on an older copy of the task.
export const TASK_CHANGED = '任务已改变，请刷新后编辑';
