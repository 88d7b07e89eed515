import { createStore, useStore } from '../state/store';
import type { Engine } from './api';

// The terminal tabs of every project. A tab that resumes an agent session knows the session's
// id from the start; any other learns it from the agent's first status report. The id keys the
// tab's saved scrollback.

export interface TerminalTab {
  id: string;
  projectPath: string;
  engine: Engine;
  resumeSessionId?: string;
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

export function useTerminalTabs(): TabsState {
  return useStore(terminalTabs);
}

function newTabId(): string {
  return `tab-${crypto.randomUUID()}`;
}

export function openTab(projectPath: string, engine: Engine, resumeSessionId?: string): TerminalTab {
  const tab: TerminalTab = { id: newTabId(), projectPath, engine };
  if (resumeSessionId) tab.resumeSessionId = resumeSessionId;
  const s = terminalTabs.get();
  terminalTabs.set({ open: [...s.open, tab], active: { ...s.active, [projectPath]: tab.id } });
  return tab;
}

export function showTab(tab: TerminalTab): void {
  const s = terminalTabs.get();
  terminalTabs.set({ ...s, active: { ...s.active, [tab.projectPath]: tab.id } });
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
}
