import { keepStore } from '../lib/kept';
import { createStore, useStore } from '../state/store';
import type { Engine, StartOptions } from './api';

// The terminal tabs of every project. A tab that resumes an agent session knows the session's
// id from the start; any other learns it from the agent's first status report. The id keys the
// tab's saved scrollback.

export interface TerminalTab {
  id: string;
  projectPath: string;
  engine: Engine;
  resumeSessionId?: string;
  model?: string; // the model an agy tab was opened with
  start?: StartOptions; // and the rest of what it was opened with (a phone's choices)
  launchArgs?: string[]; // an agy tab started with exactly these arguments (as an expert)
  sessionId?: string; // the agent session it runs, once known (a reloaded page needs it)
  title?: string; // the name the tab goes by in place of engine and number (an expert's name)
  accountLogin?: boolean; // the account switch's login terminal: runs `agy login`
  incarnation?: number; // raised to start the tab's process again (a switch's resume)
  // Its place in the project's tab names, kept when other tabs close.
  number: number;
}

export interface TabsState {
  open: TerminalTab[];
  active: Record<string, string>; // project path → id of its shown tab
}

export const ENGINE_LABELS: Record<Engine, string> = {
  agy: 'agy',
  codex: 'Codex',
  claude: 'Claude Code',
};

export const terminalTabs = createStore<TabsState>({ open: [], active: {} });

// The tab whose terminal takes the keyboard: asked for whenever a tab is opened or chosen, so
// that the next key goes to the agent and never to the button that was clicked.
export interface FocusRequest {
  tabId: string;
  seq: number;
}

export const terminalFocus = createStore<FocusRequest | null>(null);

export function focusTerminal(tabId: string): void {
  terminalFocus.set({ tabId, seq: (terminalFocus.get()?.seq ?? 0) + 1 });
}

export function tabName(tab: TerminalTab): string {
  return tab.title ?? `${ENGINE_LABELS[tab.engine]} ${tab.number}`;
}

export function useTerminalTabs(): TabsState {
  return useStore(terminalTabs);
}

export function newTabId(): string {
  return `tab-${crypto.randomUUID()}`;
}

export function openTab(
  projectPath: string,
  engine: Engine,
  resumeSessionId?: string,
  model?: string,
  launchArgs?: string[],
  title?: string,
  start?: StartOptions,
): TerminalTab {
  const s = terminalTabs.get();
  const taken = s.open.filter((t) => t.projectPath === projectPath).map((t) => t.number);
  const tab: TerminalTab = { id: newTabId(), projectPath, engine, number: Math.max(0, ...taken) + 1 };
  if (resumeSessionId) tab.resumeSessionId = resumeSessionId;
  if (model && engine === 'agy') tab.model = model;
  if (launchArgs && engine === 'agy') tab.launchArgs = launchArgs;
  const chosen = Object.fromEntries(Object.entries(start ?? {}).filter(([, v]) => v));
  if (engine === 'agy' && Object.keys(chosen).length > 0) tab.start = chosen;
  if (title?.trim()) tab.title = title.trim();
  terminalTabs.set({ open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  focusTerminal(tab.id);
  return tab;
}

// The account switch's terminals use the tab ids it names: the login terminal in a new tab, and
// the source session started again in its own tab (reopened when it was closed).
export function openAccountLoginTab(projectPath: string, tabId: string): TerminalTab {
  const s = terminalTabs.get();
  const existing = s.open.find((t) => t.id === tabId);
  if (existing) {
    showTab(existing);
    return existing;
  }
  const taken = s.open.filter((t) => t.projectPath === projectPath).map((t) => t.number);
  const tab: TerminalTab = { id: tabId, projectPath, engine: 'agy', number: Math.max(0, ...taken) + 1, title: 'agy 换登', accountLogin: true };
  terminalTabs.set({ open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  focusTerminal(tab.id);
  return tab;
}

export function restartTabWithSession(projectPath: string, tabId: string, sessionId: string, launchArgs?: string[]): void {
  const s = terminalTabs.get();
  const existing = s.open.find((t) => t.id === tabId);
  if (!existing) {
    const taken = s.open.filter((t) => t.projectPath === projectPath).map((t) => t.number);
    const tab: TerminalTab = { id: tabId, projectPath, engine: 'agy', number: Math.max(0, ...taken) + 1, resumeSessionId: sessionId };
    terminalTabs.set({ open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  } else {
    const again: TerminalTab = { ...existing, resumeSessionId: sessionId, incarnation: (existing.incarnation ?? 0) + 1 };
    delete again.launchArgs;
    if (launchArgs && launchArgs.length > 0) again.launchArgs = [...launchArgs.filter((a) => a !== '--resume'), '--resume', sessionId];
    terminalTabs.set({ open: s.open.map((t) => (t.id === tabId ? again : t)), active: { ...s.active, [existing.projectPath]: tabId } });
  }
  focusTerminal(tabId);
}

// Chosen with the arrow keys on the tab row, the keyboard stays on the row.
export function showTab(tab: TerminalTab, takeFocus = true): void {
  const s = terminalTabs.get();
  terminalTabs.set({ ...s, active: { ...s.active, [tab.projectPath]: tab.id } });
  // Without focus the keyboard stays where it is (the tab row): an older request must not pull it
  // into the view that is now shown.
  if (takeFocus) focusTerminal(tab.id);
  else terminalFocus.set(null);
}

// Closing is the user's choice to be done with the tab: its view deletes the saved scrollback.
export function closeTab(id: string): void {
  const s = terminalTabs.get();
  const tab = s.open.find((t) => t.id === id);
  if (!tab) return;
  const open = s.open.filter((t) => t.id !== id);
  const active = { ...s.active };
  if (active[tab.projectPath] === id) {
    const next = open.filter((t) => t.projectPath === tab.projectPath).pop();
    if (next) active[tab.projectPath] = next.id;
    else delete active[tab.projectPath];
  }
  terminalTabs.set({ open, active });
  if (active[tab.projectPath]) focusTerminal(active[tab.projectPath]);
}

// The tab learned its agent session's id.
export function noteTabSession(tabId: string, sessionId: string): void {
  const s = terminalTabs.get();
  if (!s.open.some((t) => t.id === tabId && t.sessionId !== sessionId)) return;
  terminalTabs.set({ ...s, open: s.open.map((t) => (t.id === tabId ? { ...t, sessionId } : t)) });
}

// The tabs outlive a reload of the page, as their processes do in the backend: the new page takes
// the previous one's tabs and reattaches each to its running process instead of starting one.
const TABS_KEY = 'quelt.terminalTabs';
const restored = new Set<string>();

function isTab(v: unknown): v is TerminalTab {
  const t = v as TerminalTab;
  return (
    typeof t === 'object' && t !== null && typeof t.id === 'string' && typeof t.projectPath === 'string' &&
    (t.engine === 'agy' || t.engine === 'codex' || t.engine === 'claude') && typeof t.number === 'number'
  );
}

function isTabsState(v: unknown): v is TabsState {
  const s = v as TabsState;
  return typeof s === 'object' && s !== null && Array.isArray(s.open) && s.open.every(isTab) && typeof s.active === 'object' && s.active !== null;
}

export function restoreTerminalTabs(): void {
  keepStore(terminalTabs, TABS_KEY, isTabsState);
  for (const t of terminalTabs.get().open) restored.add(t.id);
}

// True once for a tab the previous page opened: its view attaches rather than starts.
export function takeRestoredTab(tabId: string): boolean {
  return restored.delete(tabId);
}
