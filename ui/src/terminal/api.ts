import { invoke } from '../bridge';

// The backend's terminal commands and events, as the tabs use them.

export type Engine = 'agy' | 'codex' | 'claude';

export type { PtyData, PtyExit } from '../events';

// What an agy tab starts with besides its model; the backend checks them and makes them agy's
// arguments (the extra ones split into words there, never by a shell).
export interface StartOptions {
  effort?: string;
  mode?: string;
  permissionMode?: string;
  extraArgs?: string;
}

export interface SpawnOptions {
  tabId: string;
  projectPath: string;
  engine: Engine;
  resumeSessionId?: string;
  model?: string; // agy only: its --model
  start?: StartOptions;
  launchArgs?: string[]; // in place of the ones above, as given (an expert's single argument)
  accountLogin?: boolean; // the account switch's login terminal
  cols: number;
  rows: number;
  colorScheme: 'light' | 'dark';
}

// Resolves with the new incarnation's generation.
export function ptySpawn(o: SpawnOptions): Promise<number> {
  const start = o.launchArgs ? {} : Object.fromEntries(Object.entries({ model: o.model, ...o.start }).filter(([, v]) => v));
  return invoke<number>('pty_spawn', {
    tabId: o.tabId,
    cwd: o.projectPath,
    args: o.launchArgs ?? (o.resumeSessionId ? ['--resume', o.resumeSessionId] : []),
    ...(Object.keys(start).length > 0 ? { start } : {}),
    cols: o.cols,
    rows: o.rows,
    colorScheme: o.colorScheme,
    engine: o.engine,
    projectPath: o.projectPath,
    ...(o.accountLogin ? { accountLogin: true } : {}),
  });
}

export function ptyWrite(tabId: string, ptyGen: number, data: string): Promise<void> {
  return invoke('pty_write', { tabId, data, ptyGen, application: false });
}

export function ptyResize(tabId: string, cols: number, rows: number): Promise<void> {
  return invoke('pty_resize', { tabId, cols, rows });
}

// The tab's running incarnation and the output sent so far (base64, as far back as the backend's
// tail reaches), for a page that was reloaded; null when the tab runs nothing.
export function ptyAttach(tabId: string): Promise<{ ptyGen: number; data: string } | null> {
  return invoke<{ ptyGen: number; data: string } | null>('pty_attach', { tabId });
}

export function ptyKill(tabId: string): Promise<void> {
  return invoke('pty_kill', { tabId });
}

export function scrollbackSave(projectPath: string, sessionId: string, data: string): Promise<void> {
  return invoke('scrollback_save', { projectPath, sessionId, data });
}

export function scrollbackDelete(projectPath: string, sessionId: string): Promise<void> {
  return invoke('scrollback_delete', { projectPath, sessionId });
}

export function scrollbackLoad(projectPath: string, sessionId: string): Promise<string | null> {
  return invoke<string | null>('scrollback_load', { projectPath, sessionId });
}

// Drops saved scrollback that has aged out.
export function scrollbackGc(): Promise<void> {
  return invoke('scrollback_gc');
}

// Event data is base64 of raw bytes; a chunk may end inside a character, which the caller's
// streaming decoder carries over.
export function decodeBase64(data: string): Uint8Array {
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
