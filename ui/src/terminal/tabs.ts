import { createStore, useStore } from '../state/store';
import { ptyKill, type Engine } from './api';

// The terminal tabs of every project. A tab that resumes an agent session knows the session's
// id from the start; any other learns it from the agent's first status report. The id keys the
// tab's saved scrollback.

export interface TerminalTab {
  id: string;
  projectPath: string;
  engine: Engine;
  resumeSessionId?: string;
  model?: string; // the model an agy tab was opened with
  launchArgs?: string[]; // an agy tab started with exactly these arguments (as an expert)
  title?: string; // the name the tab goes by in place of engine and number (an expert's name)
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

function newTabId(): string {
  return `tab-${crypto.randomUUID()}`;
}

export function openTab(
  projectPath: string,
  engine: Engine,
  resumeSessionId?: string,
  model?: string,
  launchArgs?: string[],
  title?: string,
): TerminalTab {
  const s = terminalTabs.get();
  const taken = s.open.filter((t) => t.projectPath === projectPath).map((t) => t.number);
  const tab: TerminalTab = { id: newTabId(), projectPath, engine, number: Math.max(0, ...taken) + 1 };
  if (resumeSessionId) tab.resumeSessionId = resumeSessionId;
  if (model && engine === 'agy') tab.model = model;
  if (launchArgs && engine === 'agy') tab.launchArgs = launchArgs;
  if (title?.trim()) tab.title = title.trim();
  terminalTabs.set({ open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  focusTerminal(tab.id);
  return tab;
}

export function showTab(tab: TerminalTab): void {
  const s = terminalTabs.get();
  terminalTabs.set({ ...s, active: { ...s.active, [tab.projectPath]: tab.id } });
  focusTerminal(tab.id);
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

// A reload of the page loses its tabs while their processes run on in the backend. The ids of
// the open tabs are kept for the life of the window (sessionStorage survives a reload, not a new
// start), and a page that starts ends whatever its predecessor left running.
const OPEN_TABS_KEY = 'quelt.openTerminalTabs';

export function stopLeftoverTerminals(): void {
  let left: unknown = [];
  try {
    left = JSON.parse(sessionStorage.getItem(OPEN_TABS_KEY) ?? '[]');
  } catch {
    // An unreadable list names nothing to stop.
  }
  if (Array.isArray(left)) {
    for (const id of left) if (typeof id === 'string') ptyKill(id).catch(() => {});
  }
  rememberOpenTabs(terminalTabs.get());
  terminalTabs.subscribe(rememberOpenTabs);
}

function rememberOpenTabs(s: TabsState): void {
  try {
    sessionStorage.setItem(OPEN_TABS_KEY, JSON.stringify(s.open.map((t) => t.id)));
  } catch {
    // Without storage a reload cannot be cleaned up after; the tabs themselves work on.
  }
}
