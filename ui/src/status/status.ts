import { listen } from '../bridge';
import { createStore, useStore } from '../state/store';
import { followTerminalGens } from '../terminal/registry';
import { terminalTabs } from '../terminal/tabs';
import { PTY_EXIT, SESSION_STATUS, type Decision, type PtyExit, type SessionStatus } from '../events';

// What the agent in each terminal tab is doing, from the backend's `session-status` reports and
// the tab's `pty-exit`. Only the tab's current incarnation counts: its generation is the one its
// terminal started last. Reports of a newer incarnation that arrive before the terminal knows its
// generation wait for it; reports of older ones are dropped.

export type AgentLabel = 'idle' | 'working' | 'waiting' | 'exited';

export type { Decision, SessionStatus } from '../events';

export interface TabStatus {
  ptyGen: number;
  state: AgentLabel | null; // null until a report (or the exit) decides it
  waitingKind: string;
  decision: Decision | null;
  message: string;
  sessionId: string;
  model: string;
  effort: string;
  contextPct: number | null;
  ended: boolean; // the process has exited: later reports of this incarnation change nothing
}

const LABELS: readonly string[] = ['idle', 'working', 'waiting', 'exited'];

function empty(ptyGen: number): TabStatus {
  return {
    ptyGen,
    state: null,
    waitingKind: '',
    decision: null,
    message: '',
    sessionId: '',
    model: '',
    effort: '',
    contextPct: null,
    ended: false,
  };
}

// A report is whole for what its state decides. An early status-line report decides nothing
// ("" state) and carries no model, so what earlier reports said stays.
function applyReport(prev: TabStatus, r: SessionStatus): TabStatus {
  if (prev.ended) return prev;
  const next = { ...prev };
  if (LABELS.includes(r.state)) {
    next.state = r.state as AgentLabel;
    next.waitingKind = r.state === 'waiting' ? r.waitingKind ?? '' : '';
    next.decision = r.state === 'waiting' ? r.decision ?? null : null;
    next.message = r.state === 'waiting' ? r.message ?? '' : '';
  }
  // The question is answered under the session that asked it.
  if (r.sessionId || next.decision) next.sessionId = r.sessionId ?? '';
  if (r.model) next.model = r.model;
  if (r.effort) next.effort = r.effort;
  if (typeof r.contextPct === 'number' && Number.isFinite(r.contextPct)) next.contextPct = r.contextPct;
  return next;
}

// tab id → generation → status; the published store holds each tab's current one.
const byGen = new Map<string, Map<number, TabStatus>>();
const currentGen = new Map<string, number>();
export const tabStatuses = createStore<Record<string, TabStatus>>({});

function publish(): void {
  const out: Record<string, TabStatus> = {};
  for (const [tab, gen] of currentGen) {
    const status = byGen.get(tab)?.get(gen);
    if (status) out[tab] = status;
  }
  tabStatuses.set(out);
}

function update(tabId: string, ptyGen: number, change: (prev: TabStatus) => TabStatus): void {
  const known = currentGen.get(tabId);
  if (known !== undefined && ptyGen < known) return;
  let gens = byGen.get(tabId);
  if (!gens) byGen.set(tabId, (gens = new Map()));
  gens.set(ptyGen, change(gens.get(ptyGen) ?? empty(ptyGen)));
  if (known === ptyGen) publish();
}

function noteGen(tabId: string, ptyGen: number): void {
  if (currentGen.get(tabId) === ptyGen) return;
  currentGen.set(tabId, ptyGen);
  const gens = byGen.get(tabId);
  if (gens) for (const g of gens.keys()) if (g < ptyGen) gens.delete(g);
  publish();
}

function forgetClosedTabs(): void {
  const open = new Set(terminalTabs.get().open.map((t) => t.id));
  let changed = false;
  for (const tab of [...byGen.keys(), ...currentGen.keys()]) {
    if (open.has(tab)) continue;
    changed = byGen.delete(tab) || changed;
    changed = currentGen.delete(tab) || changed;
  }
  if (changed) publish();
}

let started = false;

// Starts following the reports; later calls do nothing.
export function followTabStatus(): void {
  if (started) return;
  started = true;
  listen(SESSION_STATUS, (r) => {
    if (typeof r?.tabId !== 'string' || typeof r.ptyGen !== 'number') return;
    update(r.tabId, r.ptyGen, (prev) => applyReport(prev, r));
  });
  listen(PTY_EXIT, (e) => {
    if (typeof e?.tabId !== 'string' || typeof e.ptyGen !== 'number') return;
    update(e.tabId, e.ptyGen, (prev) => ({
      ...empty(e.ptyGen),
      model: prev.model,
      effort: prev.effort,
      contextPct: prev.contextPct,
      state: 'exited',
      ended: true,
    }));
  });
  followTerminalGens(noteGen);
  terminalTabs.subscribe(forgetClosedTabs);
}

export function useTabStatus(tabId: string | undefined): TabStatus | undefined {
  followTabStatus();
  const all = useStore(tabStatuses);
  return tabId === undefined ? undefined : all[tabId];
}
