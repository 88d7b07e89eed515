// The phone gateway's commands: its status for the settings page, unbinding, and what the desktop
// publishes to the phones.
import { invoke } from '../bridge';

export interface MobileStatus {
  enabled: boolean;
  port: number;
  token: string;
  localIps: string[];
  connCount: number;
  relayEnabled: boolean;
  relayUrl: string;
  relayRoom: string;
  relayOnline: boolean;
  // Why the relay link is down, as its last attempt ended; "" while online or not yet tried.
  relayError: string;
}

export interface MobileSessionMeta {
  tabId: string;
  sessionId: string;
  projectPath: string;
  title: string;
  status: string;
  model: string;
  worktreePath: string;
  worktreeBranch: string;
}

export interface MobileQueueItem {
  text: string;
  sendAt?: number;
}

export const mobileStatus = () => invoke<MobileStatus>('mobile_status');
export const mobileUnbind = () => invoke<null>('mobile_unbind');
// The link a phone opens to pair through the relay; "" while no relay address is set.
export const mobileRelayPairingUrl = () => invoke<string>('mobile_relay_pairing_url');
export const publishSessions = (sessions: MobileSessionMeta[]) => invoke<null>('mobile_publish_sessions', { sessions });
export const publishQueues = (queues: Record<string, MobileQueueItem[]>) => invoke<null>('mobile_publish_queues', { queues });
