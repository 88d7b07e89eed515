import { createStore, useStore } from '../state/store';
import type { Engine } from './api';

// The terminal tabs of every project. A closed tab is remembered so that it can be reopened
// under the same id, which is also the key of its saved scrollback.

export interface TerminalTab {
  id: string;
  projectPath: string;
  engine: Engine;
}

export interface TabsState {
  open: TerminalTab[];
  closed: TerminalTab[];
  active: Record<string, string>; // project path → id of its shown tab
}

export const ENGINE_LABELS: Record<Engine, string> = {
  agy: 'agy',
  codex: 'Codex',
  claude: 'Claude Code',
};

export const terminalTabs = createStore<TabsState>({ open: [], closed: [], active: {} });

export function useTerminalTabs(): TabsState {
  return useStore(terminalTabs);
}

function newTabId(): string {
  return `tab-${crypto.randomUUID()}`;
}

export function openTab(projectPath: string, engine: Engine): TerminalTab {
  const tab = { id: newTabId(), projectPath, engine };
  const s = terminalTabs.get();
  terminalTabs.set({ ...s, open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  return tab;
}

export function showTab(tab: TerminalTab): void {
  const s = terminalTabs.get();
  terminalTabs.set({ ...s, active: { ...s.active, [tab.projectPath]: tab.id } });
}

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
  terminalTabs.set({ open, closed: [...s.closed.filter((t) => t.id !== id), tab], active });
}

export function reopenTab(id: string): void {
  const s = terminalTabs.get();
  const tab = s.closed.find((t) => t.id === id);
  if (!tab) return;
  terminalTabs.set({
    open: [...s.open, tab],
    closed: s.closed.filter((t) => t.id !== id),
    active: { ...s.active, [tab.projectPath]: tab.id },
  });
}
