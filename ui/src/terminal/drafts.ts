import { keepStore } from '../lib/kept';
import { createStore, useStore } from '../state/store';
import { ptyWrite } from './api';
import { followTerminalGens } from './registry';

// The text waiting under each terminal before it is sent. Anything that prepares an instruction
// for the agent (the prompt optimiser, later the engineering drafts) puts it here for the user to
// check, rather than typing it into the terminal.

export const drafts = createStore<Record<string, string>>({});
keepStore(drafts, 'quelt.drafts', (v): v is Record<string, string> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && Object.values(v).every((t) => typeof t === 'string'),
);

export function setDraft(tabId: string, text: string): void {
  drafts.set({ ...drafts.get(), [tabId]: text });
}

// Appends a block to the tab's draft, after a blank line when the draft holds text already.
export function appendToDraft(tabId: string, block: string): void {
  const current = (drafts.get()[tabId] ?? '').replace(/\n+$/, '');
  setDraft(tabId, current ? `${current}\n\n${block}` : block);
}

// What must succeed before a tab's draft goes to the terminal (an open delegation is marked
// submitted first); a step that throws keeps the draft unsent.
const beforeSends = new Map<string, () => Promise<void>>();
export function setBeforeSend(tabId: string, step: (() => Promise<void>) | null): void {
  if (step) beforeSends.set(tabId, step);
  else beforeSends.delete(tabId);
}
export async function runBeforeSend(tabId: string): Promise<void> {
  await beforeSends.get(tabId)?.();
}

export function useDraft(tabId: string): string {
  return useStore(drafts)[tabId] ?? '';
}

// The generation a line goes to: the tab's current incarnation.
const gens = new Map<string, number>();
followTerminalGens((tabId, gen) => gens.set(tabId, gen));

export const NOT_RUNNING = '终端未在运行，无法发送';

// The text and a carriage return, as if typed and entered.
export async function sendLine(tabId: string, text: string): Promise<void> {
  const gen = gens.get(tabId);
  if (gen === undefined) throw NOT_RUNNING;
  await ptyWrite(tabId, gen, `${text}\r`);
}

// Asks the tab's draft box for the keyboard (after a fill, say).
export const draftFocus = createStore<{ tabId: string; seq: number } | null>(null);
export function focusDraft(tabId: string): void {
  draftFocus.set({ tabId, seq: (draftFocus.get()?.seq ?? 0) + 1 });
}
