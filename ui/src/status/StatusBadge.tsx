import type { AgentLabel } from './status';
import { useTabStatus } from './status';
import './status.css';

export const STATE_TEXTS: Record<AgentLabel, string> = {
  working: '工作中',
  waiting: '等待中',
  idle: '空闲',
  exited: '已退出',
};

// What the tab's agent is doing, once a report or the exit has said so.
export function StatusBadge({ tabId }: { tabId: string }) {
  const state = useTabStatus(tabId)?.state;
  if (!state) return null;
  return (
    <span class={`agent-badge agent-${state}`} data-state={state}>
      {STATE_TEXTS[state]}
    </span>
  );
}
