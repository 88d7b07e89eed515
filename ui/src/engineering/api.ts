import { invoke } from '../bridge';
import type { BeginMode, EngineeringSnapshot } from '../events';

// The backend's engineering commands and the `engineering-state` event, as the panel uses them.

// The snapshot is the `engineering-state` event's payload; events.ts owns its types.
export type { BeginMode, CheckOutcome, EngineeringSnapshot, EngineeringState, Finding } from '../events';

export const engineeringStatus = (tabId: string) => invoke<EngineeringSnapshot | null>('engineering_status', { tabId });
export const engineeringBegin = (tabId: string, mode: BeginMode) => invoke<null>('engineering_begin', { tabId, mode });
export const engineeringApprove = (tabId: string, batchId: string, plan: string, paths: string[], commands: string[][]) =>
  invoke<null>('engineering_approve', { tabId, batchId, plan, paths, commands });
export const engineeringResume = (tabId: string, batchId: string) => invoke<null>('engineering_resume', { tabId, batchId });
export const engineeringRun = (tabId: string, batchId: string, review: boolean) =>
  invoke<null>('engineering_run', { tabId, batchId, review });
export const engineeringCancel = (tabId: string) => invoke<null>('engineering_cancel', { tabId });

export interface CodingTask {
  projectPath: string;
  confirmed: boolean;
  sourcePath: string;
  acceptance: string;
  task: string;
}

export const engineeringHandoff = (tabId: string, batchId: string) =>
  invoke<Record<string, unknown>>('engineering_handoff', { tabId, batchId });
export const engineeringRegisterMcp = (tabId: string) => invoke<null>('engineering_register_mcp', { tabId });
export const prepareAgyDelegation = (tabId: string, task: CodingTask) =>
  invoke<{ id: string; text: string }>('prepare_agy_delegation', { tabId, task });
export const finishAgyDelegation = (tabId: string, draftId: string, submitted: boolean) =>
  invoke<null>('finish_agy_delegation', { tabId, draftId, submitted });
