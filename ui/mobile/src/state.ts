// The page's one state object and its way out to the desktop.
import type { MobileQueueItem, MobileSessionMeta } from '../../src/mobile/api';
import type { EngineeringState } from './logic';
import type { Inbound, InboundType, ModelRow, Outbound, Project, Quota, SessionEntry } from './frames';

export type { Project, Quota } from './frames';

export type View = 'connect' | 'list' | 'project' | 'term' | 'tunnel' | 'remote' | 'files';

export interface SavedConn {
  name?: string;
  kind?: 'relay';
  addr: string;
  token: string;
  room?: string;
}

export type Tab = MobileSessionMeta;

export type QueueItem = MobileQueueItem;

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
  models: null as null | { models: ModelRow[]; error?: string },

  view: 'connect' as View,
  wide: false,
  shownProject: null as Project | null,
  projectSessions: null as null | SessionEntry[],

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

export function send(message: Outbound): boolean {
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

// Frame handlers by type, in the order they were added; each module adds its own.
type Handler = (f: never) => void;
const handlers = new Map<string, Handler[]>();
export function on<K extends InboundType>(type: K, handler: (f: Inbound<K>) => void): void {
  const list = handlers.get(type) ?? [];
  list.push(handler as Handler);
  handlers.set(type, list);
}
// A parsed frame of any type; one of an unknown type has no handlers. Its fields are the desktop's
// word only: the handlers still check what they read.
export function dispatch(frame: { type: string }): void {
  for (const h of handlers.get(frame.type) ?? []) (h as (f: unknown) => void)(frame);
}
