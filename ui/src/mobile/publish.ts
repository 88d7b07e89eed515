import { configStore } from '../state/config';
import { tabStatuses } from '../status/status';
import { promptQueues } from '../terminal/promptQueue';
import { tabName, terminalTabs } from '../terminal/tabs';
import { publishQueues, publishSessions, type MobileSessionMeta } from './api';

// The desktop owns the tabs: while the gateway (or the relay) is on, every change of the tabs or
// of what their agents do goes to the phones, and once more when it is switched on.

function gatewayOn(): boolean {
  const s = configStore.get()?.settings;
  return Boolean(s?.mobileEnabled || s?.mobileRelayEnabled);
}

function currentSessions(): MobileSessionMeta[] {
  const statuses = tabStatuses.get();
  return terminalTabs.get().open.map((tab) => {
    const status = statuses[tab.id];
    return {
      tabId: tab.id,
      sessionId: status?.sessionId || tab.sessionId || tab.resumeSessionId || '',
      projectPath: tab.projectPath,
      title: tabName(tab),
      status: status?.ended ? 'exited' : status?.state ?? '',
      model: status?.model || tab.model || '',
      worktreePath: '',
      worktreeBranch: '',
    };
  });
}

export function publishToPhones(): void {
  let last = '';
  let lastQueues = '';
  let wasOn = false;
  const publish = () => {
    const on = gatewayOn();
    const sessions = currentSessions();
    const text = JSON.stringify(sessions);
    if (on && (!wasOn || text !== last)) {
      last = text;
      publishSessions(sessions).catch(() => {});
    }
    const queues = promptQueues.get();
    const queuesText = JSON.stringify(queues);
    if (on && (!wasOn || queuesText !== lastQueues)) {
      lastQueues = queuesText;
      publishQueues(queues).catch(() => {});
    }
    wasOn = on;
  };
  terminalTabs.subscribe(publish);
  tabStatuses.subscribe(publish);
  configStore.subscribe(publish);
  promptQueues.subscribe(publish);
  publish();
}
