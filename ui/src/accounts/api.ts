// The account-switch commands the "agy 账号" page calls, and the snapshot they answer with.
import { invoke } from '../bridge';

export interface HostAccount {
  email: string;
  verifiedLive: boolean;
  tabId?: string;
  ptyGen?: number;
  observedAtMs: number;
  source?: 'cli_status' | 'statusline';
}

export interface SwitchQueueItem {
  text: string;
  sendAt?: number;
}

export interface SwitchSource {
  tabId: string;
  projectPath: string;
  sessionId: string;
  title: string;
  queuedItems: SwitchQueueItem[];
  inFlightText?: string;
  inFlightItems?: string[];
  sourceAccount?: string;
}

export type PauseReason = 'switching' | 'restart' | 'canceled' | 'new_session';

export interface QueueRecovery {
  id: string;
  source: SwitchSource;
  targetAccount: string;
  pauseReason: PauseReason | null;
}

export interface SwitchRecord {
  id: string;
  mode: 'login_only' | 'handoff';
  stage: string;
  targetAccount: string;
  pausedFromStage?: string;
  detail: string;
  updatedAtMs: number;
}

export interface SwitchSnapshot {
  revision: number;
  hostAccount: HostAccount;
  active: SwitchRecord | null;
  pausedTabIds: string[];
  recoveries: QueueRecovery[];
}

export const switchStatus = () => invoke<SwitchSnapshot>('account_switch_status');

export const updateQueue = (tabId: string, recoveryId: string, queuedItems: SwitchQueueItem[], inFlightItems: string[]) =>
  invoke<SwitchSnapshot>('account_switch_update_queue', { tabId, recoveryId, queuedItems, inFlightItems });
