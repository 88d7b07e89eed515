import { invoke, listen } from '../bridge';
import { getConfig } from '../api';
import { MOBILE_INBOUND } from '../events';
import { configStore } from '../state/config';
import { answerDecision } from '../status/answer';
import { tabStatuses } from '../status/status';
import { sendLine } from '../terminal/drafts';
import { enqueuePrompt, promptQueues, removePrompt, setQueue } from '../terminal/promptQueue';
import { serializeTerminal, setPhoneViewed } from '../terminal/registry';
import { closeTab, openTab } from '../terminal/tabs';

// What the phones ask of the desktop, in one place: a tab's screen for a phone that attaches, the
// tab's own size again once the last phone has gone, new and resumed agy tabs, closing a tab,
// answering its question, and edits of its prompt queue. Each request is carried out for the whole
// window; the phones see the result in the next published sessions and queues.

export interface MobileRequest {
  kind: string;
  tabId?: string;
  connId?: number;
  path?: string;
  projectPath?: string;
  sessionId?: string;
  model?: string;
  effort?: string;
  mode?: string;
  permissionMode?: string;
  extraArgs?: string;
  promptId?: string;
  choice?: string;
  text?: string;
  sendAt?: number | null;
  index?: number;
}

export const mobileSnapshot = (connId: number, tabId: string, data: string) =>
  invoke<null>('mobile_snapshot', { connId, tabId, data });

function answer(tabId: string, promptId: string, choice: string): void {
  const status = tabStatuses.get()[tabId];
  const decision = status?.decision;
  if (!decision || (promptId && promptId !== decision.id)) return;
  // The phone names the option by its text or by its number from 1.
  let selected = decision.options.indexOf(choice);
  if (selected < 0 && /^\d+$/.test(choice)) selected = Number(choice) - 1;
  if (selected < 0 || selected >= decision.options.length) return;
  answerDecision(status.sessionId, decision, selected).catch(() => {});
}

function sendNow(tabId: string): void {
  const first = promptQueues.get()[tabId]?.[0];
  if (!first) return;
  sendLine(tabId, first.text).then(
    () => {
      const current = promptQueues.get()[tabId] ?? [];
      const at = current.indexOf(first);
      if (at >= 0) setQueue(tabId, current.filter((_, i) => i !== at));
    },
    () => {},
  );
}

export function handleMobileRequest(r: MobileRequest): void {
  const tabId = r.tabId ?? '';
  switch (r.kind) {
    case 'serialize': {
      setPhoneViewed(tabId, true);
      const data = serializeTerminal(tabId);
      if (data !== null && r.connId !== undefined) mobileSnapshot(r.connId, tabId, data).catch(() => {});
      break;
    }
    case 'refit':
      setPhoneViewed(tabId, false);
      break;
    case 'new': {
      const { effort, mode, permissionMode, extraArgs } = r;
      if (r.projectPath) openTab(r.projectPath, 'agy', undefined, r.model || undefined, undefined, undefined, { effort, mode, permissionMode, extraArgs });
      break;
    }
    case 'resume':
      if (r.projectPath && r.sessionId) openTab(r.projectPath, 'agy', r.sessionId, undefined, undefined, undefined, { mode: r.mode, permissionMode: r.permissionMode });
      break;
    case 'close':
      closeTab(tabId);
      break;
    case 'answer':
      answer(tabId, r.promptId ?? '', r.choice ?? '');
      break;
    case 'queueAdd':
      if (r.text) enqueuePrompt(tabId, r.text, r.sendAt ?? undefined);
      break;
    case 'queueRemove':
      if (r.index !== undefined) removePrompt(tabId, r.index);
      break;
    case 'queueClear':
      setQueue(tabId, []);
      break;
    case 'queueSendNow':
      sendNow(tabId);
      break;
    case 'projectAdded':
      getConfig().then((c) => configStore.set(c), () => {});
      break;
  }
}

export function followMobileRequests(): () => void {
  return listen(MOBILE_INBOUND, (r) => handleMobileRequest(r as MobileRequest));
}
