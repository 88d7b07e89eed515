import { invoke } from '../../bridge';
import type { DeliveryRequest, Flag, Task } from '../api';

// The delivery group commands.

export interface GroupPreview {
  token: string;
  base: string;
  excluded: string[];
  flags: Flag[];
}

// An attempt of a node; `input` (the tree it started from) and `verified` (the version its change
// was checked at) come with attempts that have a dag, empty until the run sets them.
export interface GroupAttempt extends Task {
  input?: string;
  verified?: string;
}

export interface GroupNode {
  dependencies: number[];
  integration: boolean;
  request: DeliveryRequest;
  attempts: GroupAttempt[];
}

// `stage` is the group's display state.
export interface DeliveryGroup {
  id: string;
  goal: string;
  sourcePath: string;
  base: string;
  stage: 'ready' | 'integrated' | 'running' | 'attention' | 'canceled' | 'paused' | string;
  nodes: GroupNode[];
}

export type GroupAction = 'pause' | 'resume' | 'cancel' | 'retry';

export const deliveryGroupPreview = (args: {
  projectPath: string;
  sourcePath: string;
  goal: string;
  requests: DeliveryRequest[];
  dependencies: number[][];
  integrationCommands: string[][] | null;
  draftBase?: string;
}) => invoke<GroupPreview>('delivery_group_preview', args);

export const deliveryGroupStart = (token: string, ackFlags: string[], independent: boolean, baseline: boolean) =>
  invoke<string>('delivery_group_start', { token, ackFlags, independent, baseline });

export const deliveryGroupControl = (id: string, action: GroupAction, taskId?: string, confirmedStopped?: boolean) =>
  invoke<null>('delivery_group_control', { id, action, taskId: taskId ?? null, confirmedStopped: confirmedStopped ?? null });

export const deliveryGroupList = (projectPath: string) => invoke<DeliveryGroup[]>('delivery_group_list', { projectPath });
