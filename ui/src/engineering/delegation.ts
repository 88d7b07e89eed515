import { createStore, useStore } from '../state/store';
import { appendToDraft, drafts, setBeforeSend, setDraft } from '../terminal/drafts';
import { terminalTabs } from '../terminal/tabs';
import { finishAgyDelegation, prepareAgyDelegation, type CodingTask } from './api';

// The open agy delegation draft of each tab. Its text sits in the tab's draft box; sending the
// draft marks it submitted first (nothing is sent if that fails), withdrawing it or closing the
// tab gives the reservation back.

interface OpenDelegation {
  draftId: string;
  text: string;
}

const open = createStore<Record<string, OpenDelegation>>({});

export function useDelegation(tabId: string): OpenDelegation | undefined {
  return useStore(open)[tabId];
}

function forget(tabId: string): void {
  const { [tabId]: _gone, ...rest } = open.get();
  open.set(rest);
  setBeforeSend(tabId, null);
}

// The draft box hand-off: the draft's text goes under the terminal, and sending it submits it.
function handToDraftBox(tabId: string, delegation: OpenDelegation): void {
  appendToDraft(tabId, delegation.text);
  setBeforeSend(tabId, async () => {
    await finishAgyDelegation(tabId, delegation.draftId, true);
    forget(tabId);
  });
}

export async function prepareDelegation(tabId: string, task: CodingTask): Promise<void> {
  const draft = await prepareAgyDelegation(tabId, task);
  const delegation = { draftId: draft.id, text: draft.text };
  open.set({ ...open.get(), [tabId]: delegation });
  handToDraftBox(tabId, delegation);
}

export async function withdrawDelegation(tabId: string): Promise<void> {
  const delegation = open.get()[tabId];
  if (!delegation) return;
  await finishAgyDelegation(tabId, delegation.draftId, false);
  forget(tabId);
  const draft = drafts.get()[tabId] ?? '';
  if (draft.includes(delegation.text)) setDraft(tabId, draft.replace(delegation.text, '').trim());
}

// A closed tab withdraws its draft.
terminalTabs.subscribe((tabs) => {
  for (const [tabId, delegation] of Object.entries(open.get())) {
    if (tabs.open.some((t) => t.id === tabId)) continue;
    forget(tabId);
    void finishAgyDelegation(tabId, delegation.draftId, false).catch(() => undefined);
  }
});
