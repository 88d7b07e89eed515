import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { formatPercent } from '../lib/format';
import { useCurrentProject } from '../state/project';
import { useTerminalTabs } from '../terminal/tabs';
import { answerDecision } from './answer';
import { useTabStatus, type Decision } from './status';
import { Button } from '../lib/controls';
import './status.css';

// Shown when the agent waits and its report has no text of its own.
const WAITING_TEXT = 'Antigravity 正在等待你的确认或输入';

function Question({ sessionId, decision }: { sessionId: string; decision: Decision }) {
  // Once submitted the buttons stay off: the next report replaces the question.
  const { busy, error, run } = useAction(undefined, { stayBusy: true });
  const choose = (selected: number) => void run(() => answerDecision(sessionId, decision, selected));
  return (
    <div class="agent-question" role="group" aria-label="问题">
      <p class="agent-question-text">{decision.question}</p>
      <div class="agent-options">
        {decision.options.map((option, i) => (
          <Button key={i} disabled={busy} onClick={() => choose(i)}>
            {option}
          </Button>
        ))}
      </div>
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </div>
  );
}

function modelLine(model: string, effort: string, contextPct: number | null): string {
  const parts: string[] = [];
  if (model) parts.push(`模型 ${model}`);
  if (effort) parts.push(`推理 ${effort}`);
  if (contextPct !== null) parts.push(`上下文 ${formatPercent(contextPct)}`);
  return parts.join(' · ');
}

// Beside the shown terminal: the agent's model and context use, and what it waits for; a question
// with options is answered from here.
export function TabStatusPanel({ shown }: { shown: boolean }) {
  const project = useCurrentProject();
  const tabs = useTerminalTabs();
  const tabId = project === null ? undefined : tabs.active[project];
  const status = useTabStatus(tabId);
  if (!shown || !status) return null;
  const model = modelLine(status.model, status.effort, status.contextPct);
  const waiting = status.state === 'waiting';
  const question = waiting && status.waitingKind === 'question' ? status.decision : null;
  if (!model && !waiting) return null;
  return (
    <section class="agent-status" aria-label="会话状态" data-tab={tabId}>
      {model && <div class="agent-model">{model}</div>}
      {question ? (
        <Question key={question.id} sessionId={status.sessionId} decision={question} />
      ) : (
        waiting && <div class="agent-message">{status.message || WAITING_TEXT}</div>
      )}
    </section>
  );
}
