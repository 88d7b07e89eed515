import { terminalScreen } from '../terminal/registry';
import { decisionAnswer } from './api';
import { highlightedOption } from './screen';
import type { Decision } from './status';

// Answering an agent's question by keys: move agy's highlight to the chosen option, wait until the
// screen shows it there, then submit. Each call is checked by the backend against the question
// the buttons were made for, so a stale button never types into a changed prompt.

export const HIGHLIGHT_UNREADABLE = '未能在终端中读出高亮的选项，请前往会话回答';
export const HIGHLIGHT_NOT_REACHED = '高亮未能移到所选选项，请前往会话核对';

const POLL_MS = 40;
const POLL_LIMIT_MS = 1200;

async function poll<T>(read: () => T, done: (value: T) => boolean): Promise<T> {
  const until = Date.now() + POLL_LIMIT_MS;
  let value = read();
  while (!done(value) && Date.now() < until) {
    await new Promise((ok) => setTimeout(ok, POLL_MS));
    value = read();
  }
  return value;
}

// Resolves once the answer is submitted; rejects with the text to show.
export async function answerDecision(sessionId: string, decision: Decision, selected: number): Promise<void> {
  const highlighted = () => highlightedOption(terminalScreen(decision.tabId), decision.options);
  const call = (current: number) =>
    decisionAnswer({
      tabId: decision.tabId,
      sessionId,
      ptyGen: decision.ptyGen,
      decisionId: decision.id,
      current,
      selected,
    });
  // The prompt may still be on its way to the screen when its report arrives.
  const current = await poll(highlighted, (h) => h !== null);
  if (current === null) throw HIGHLIGHT_UNREADABLE;
  if (current !== selected) {
    await call(current);
    if ((await poll(highlighted, (h) => h === selected)) !== selected) throw HIGHLIGHT_NOT_REACHED;
  }
  await call(selected);
}
