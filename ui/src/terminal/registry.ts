// What other parts of the window may know of a running terminal: its current generation and the
// text of its visible screen, read from the terminal's own buffer (whatever renderer draws it).

import { createStore } from '../state/store';

type GenListener = (tabId: string, ptyGen: number) => void;

const screens = new Map<string, () => string[]>();
const gens = new Map<string, number>();
const genListeners = new Set<GenListener>();
// Tabs whose process has exited or never started: closing one of them ends nothing.
const ended = new Set<string>();

export function registerScreen(tabId: string, read: () => string[]): () => void {
  screens.set(tabId, read);
  return () => {
    if (screens.get(tabId) === read) screens.delete(tabId);
  };
}

// The rows on screen now, top to bottom; [] for a tab without a terminal.
export function terminalScreen(tabId: string): string[] {
  return screens.get(tabId)?.() ?? [];
}

export function noteTerminalGen(tabId: string, ptyGen: number): void {
  gens.set(tabId, ptyGen);
  for (const listener of genListeners) listener(tabId, ptyGen);
}

// Calls back with every generation already known and with each new one.
export function followTerminalGens(listener: GenListener): () => void {
  genListeners.add(listener);
  for (const [tab, gen] of gens) listener(tab, gen);
  return () => {
    genListeners.delete(listener);
  };
}

export function noteTerminalEnded(tabId: string): void {
  ended.add(tabId);
}

export function terminalEnded(tabId: string): boolean {
  return ended.has(tabId);
}

export function forgetTerminal(tabId: string): void {
  gens.delete(tabId);
  screens.delete(tabId);
  ended.delete(tabId);
}

// What a phone's viewing asks of a tab's terminal: its screen serialised, and fitting it to its
// window again once the last phone has gone.
export interface PhoneHooks {
  serialize: () => string;
  refit: () => void;
}

const phoneHooks = new Map<string, PhoneHooks>();

// The tabs a phone views: they keep the phone's size until it leaves.
export const phoneViewed = createStore<Record<string, true>>({});

export function registerPhoneHooks(tabId: string, hooks: PhoneHooks): () => void {
  phoneHooks.set(tabId, hooks);
  return () => {
    if (phoneHooks.get(tabId) === hooks) phoneHooks.delete(tabId);
  };
}

export function serializeTerminal(tabId: string): string | null {
  return phoneHooks.get(tabId)?.serialize() ?? null;
}

export function setPhoneViewed(tabId: string, viewed: boolean): void {
  const current = phoneViewed.get();
  if (Boolean(current[tabId]) === viewed) return;
  const next = { ...current };
  if (viewed) next[tabId] = true;
  else delete next[tabId];
  phoneViewed.set(next);
  if (!viewed) phoneHooks.get(tabId)?.refit();
}
