// The page's one state object and its way out to the desktop.
import type { MobileQueueItem, MobileSessionMeta } from '../../src/mobile/api';
import type { EngineeringState, QuotaTier } from './logic';

export type View = 'connect' | 'list' | 'project' | 'term' | 'tunnel' | 'remote' | 'files';

export interface SavedConn {
  name?: string;
  kind?: 'relay';
  addr: string;
  token: string;
  room?: string;
}

export type Tab = MobileSessionMeta;

export interface Project {
  path: string;
  name: string;
}

export type QueueItem = MobileQueueItem;

export interface Quota {
  status: string;
  message?: string | null;
  tiers: QuotaTier[];
}

export type Frame = { type: string; [key: string]: any };

export const S = {
  ws: null as WebSocket | null,
  curConn: null as SavedConn | null,
  sessionActive: false,
  everAuthed: false, // a hello succeeded on this connection, in any of its attempts
  manualClose: false,
  reconnectTimer: 0,
  reconnectAttempt: 0,
  pendingRestore: null as string | null,
  lastRx: 0,
  peerOn: false,
  fatalAuth: false,
  connNotice: null as string | null, // why the last connection attempt ended, on the connection view
  unsaved: null as SavedConn | null, // a new entry, saved once the desktop lets it in
  connDraft: null as SavedConn | null, // a refused new entry, given back to the form to correct
  relayCreds: null as { room: string; token: string } | null,
  heartbeat: 0,

  projects: [] as Project[],
  tabs: [] as Tab[],
  engineering: {} as Record<string, EngineeringState>,
  fsOn: false,
  queuesMap: {} as Record<string, QueueItem[]>,
  quotaData: null as Quota | null,
  lastQuotaReq: 0,
  models: null as null | { models: { id: string; displayName: string; group: string }[]; error?: string },

  view: 'connect' as View,
  wide: false,
  shownProject: null as Project | null,
  projectSessions: null as null | { id: string; title: string }[],

  attachedTab: null as string | null,
  attachGen: 0,
  snapRetry: false,
  snapTimer: 0,
  snapStaleBuf: null as string | null,
  dataSeen: 0,
  liveSinceAttach: false,
  lastFitKey: '',
  histInjectFor: null as string | null,
  histInjectText: null as string | null,
};

export function isRelay(conn: SavedConn | null): boolean {
  return conn?.kind === 'relay';
}

export function socketOpen(): boolean {
  return !!S.ws && S.ws.readyState === WebSocket.OPEN;
}

export function send(message: Record<string, unknown>): boolean {
  if (!socketOpen()) return false;
  S.ws!.send(JSON.stringify(message));
  return true;
}

export function tabById(id: string | null): Tab | undefined {
  return id ? S.tabs.find((t) => t.tabId === id) : undefined;
}

export function attached(): Tab | undefined {
  return tabById(S.attachedTab);
}

// Local storage may be off or full; the page works on without it.
export function load<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

export function store(key: string, value: unknown): void {
  try {
    if (value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  } catch {
    /* storage unavailable */
  }
}

export function loadText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Frame handlers by type; the tools add theirs.
const handlers = new Map<string, ((f: Frame) => void)[]>();
export function on(type: string, handler: (f: Frame) => void): void {
  const list = handlers.get(type) ?? [];
  list.push(handler);
  handlers.set(type, list);
}
export function dispatch(frame: Frame): void {
  for (const h of handlers.get(frame.type) ?? []) h(frame);
}
