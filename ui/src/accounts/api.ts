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
  worktreePath?: string | null;
  worktreeBranch?: string | null;
  sessionId: string;
  title: string;
  args?: string[];
  addDirs?: string[];
  queuedItems: SwitchQueueItem[];
  inFlightText?: string;
  inFlightItems?: string[];
  sourceAccount?: string | null;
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
  reusedExistingLogin?: boolean;
  source?: SwitchSource;
  loginTabId?: string;
  loginPtyGen?: number;
  loginTerminalOpened?: boolean;
  resumeTabId?: string;
  resumePtyGen?: number;
  loginProbing?: boolean;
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

export interface BeginRequest {
  mode: 'login_only' | 'handoff';
  targetAccount: string;
  forceRelogin: boolean;
  source?: SwitchSource;
}

export const beginSwitch = (req: BeginRequest) => invoke<SwitchSnapshot>('account_switch_begin', { req });

export const prepareLogin = (candidateTabId: string) =>
  invoke<{ tabId: string; snapshot: SwitchSnapshot }>('account_switch_prepare_login', { candidateTabId });

export const refreshLoginStatus = () =>
  invoke<{ snapshot: SwitchSnapshot; error: string | null }>('account_switch_refresh_login_status');

export const prepareResume = () => invoke<SwitchSnapshot>('account_switch_prepare_resume');

export const confirmLoginOnly = () => invoke<SwitchSnapshot>('account_switch_confirm_login_only');

export const backToSource = (sourceEmail: string | null) =>
  invoke<SwitchSnapshot>('account_switch_back_to_source', { sourceEmail });

export const handoffNewSession = () =>
  invoke<{ summary: string; snapshot: SwitchSnapshot }>('account_switch_handoff_new_session');

export const cancelSwitch = () => invoke<SwitchSnapshot>('account_switch_cancel');

export const dismissSwitch = () => invoke<SwitchSnapshot>('account_switch_dismiss');
