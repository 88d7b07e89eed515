import { followSwitch, reloadSnapshot, switchSnapshot } from '../accounts/snapshot';
import { keepStore } from '../lib/kept';
import { followTabStatus, tabStatuses } from '../status/status';
import { createStore, useStore } from '../state/store';
import { sendLine } from './drafts';

// The prompts waiting under each terminal tab. They go to the agent one at a time: the first due
// one (no time, or its `sendAt` has come) when the tab's agent is idle, and the next only once the
// agent has worked and is idle again. A tab whose queue an account switch holds sends nothing.

export interface QueuedPrompt {
  text: string;
  sendAt?: number;
}

export const promptQueues = createStore<Record<string, QueuedPrompt[]>>({});
keepStore(promptQueues, 'quelt.promptQueues', (v): v is Record<string, QueuedPrompt[]> =>
  typeof v === 'object' &&
  v !== null &&
  !Array.isArray(v) &&
  Object.values(v).every((q) => Array.isArray(q) && q.every((p) => typeof p?.text === 'string')),
);

// How long a sent prompt may go without the agent starting to work before the queue moves on.
const NO_TURN_MS = 30000;

export const PAUSED_FOR_SWITCH = '队列已暂停：账号切换暂存了该终端的队列，暂停发送；请在「agy 账号」面板处理';

export function setQueue(tabId: string, items: QueuedPrompt[]): void {
  promptQueues.set({ ...promptQueues.get(), [tabId]: items });
}

export function enqueuePrompt(tabId: string, text: string, sendAt?: number): void {
  const item: QueuedPrompt = sendAt === undefined ? { text } : { text, sendAt };
  setQueue(tabId, [...(promptQueues.get()[tabId] ?? []), item]);
  pump();
}

export function removePrompt(tabId: string, index: number): void {
  setQueue(tabId, (promptQueues.get()[tabId] ?? []).filter((_, i) => i !== index));
}

export function isQueuePaused(tabId: string): boolean {
  return switchSnapshot.get()?.pausedTabIds.includes(tabId) ?? false;
}

// Per tab: a prompt went out and the agent has not yet been seen working since.
const awaitingTurn = new Map<string, number>();
const sending = new Set<string>();
let timer: ReturnType<typeof setTimeout> | null = null;

function pump(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const now = Date.now();
  let nextDue = Infinity;
  const statuses = tabStatuses.get();
  for (const [tabId, items] of Object.entries(promptQueues.get())) {
    if (items.length === 0 || sending.has(tabId) || isQueuePaused(tabId)) continue;
    const status = statuses[tabId];
    const waitedSince = awaitingTurn.get(tabId);
    if (waitedSince !== undefined) {
      if (status?.state !== 'idle' || now - waitedSince >= NO_TURN_MS) awaitingTurn.delete(tabId);
      else {
        nextDue = Math.min(nextDue, waitedSince + NO_TURN_MS);
        continue;
      }
    }
    if (status?.state !== 'idle') continue;
    const index = items.findIndex((p) => p.sendAt === undefined || p.sendAt <= now);
    for (const p of items) if (p.sendAt !== undefined && p.sendAt > now) nextDue = Math.min(nextDue, p.sendAt);
    if (index < 0) continue;
    const item = items[index];
    sending.add(tabId);
    sendLine(tabId, item.text).then(
      () => {
        sending.delete(tabId);
        awaitingTurn.set(tabId, Date.now());
        const current = promptQueues.get()[tabId] ?? [];
        const at = current.indexOf(item);
        if (at >= 0) setQueue(tabId, current.filter((_, i) => i !== at));
        pump();
      },
      () => {
        // Not running: the prompt stays for the next incarnation.
        sending.delete(tabId);
      },
    );
  }
  if (nextDue !== Infinity) timer = setTimeout(pump, Math.max(0, nextDue - Date.now()));
}

let started = false;

export function followPromptQueues(): void {
  if (started) return;
  started = true;
  followTabStatus();
  followSwitch();
  reloadSnapshot().catch(() => {});
  tabStatuses.subscribe(() => {
    // A report of work in between counts as the turn the last prompt started.
    for (const [tabId] of awaitingTurn) if (tabStatuses.get()[tabId]?.state !== 'idle') awaitingTurn.delete(tabId);
    pump();
  });
  switchSnapshot.subscribe(pump);
  pump();
}

export function usePromptQueue(tabId: string): QueuedPrompt[] {
  followPromptQueues();
  return useStore(promptQueues)[tabId] ?? [];
}

export function useQueuePaused(tabId: string): boolean {
  followPromptQueues();
  const snapshot = useStore(switchSnapshot);
  return snapshot?.pausedTabIds.includes(tabId) ?? false;
}
