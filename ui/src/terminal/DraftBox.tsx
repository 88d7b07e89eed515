import { useLayoutEffect, useRef } from 'preact/hooks';
import { useAction } from '../lib/useAction';
import { useConfig } from '../state/config';
import { useStore } from '../state/store';
import { FOCUS_CYCLE_HINT } from './focusCycle';
import { draftFocus, runBeforeSend, sendLine, setDraft, useDraft } from './drafts';
import { enqueuePrompt } from './promptQueue';
import { PromptQueue } from './PromptQueue';
import { matchesShortcut, shortcutLabel } from './shortcuts';

// A text area under a terminal: what is written here goes to the agent only when 发送 is pressed
// (or the send shortcut of the settings), as the text followed by Enter; the queue shortcut puts
// it in the tab's prompt queue instead, which sends when the agent is idle.
export function DraftBox({ tabId, running }: { tabId: string; running: boolean }) {
  const text = useDraft(tabId);
  const settings = useConfig()?.settings;
  const sendShortcut = settings?.sendShortcut || 'Enter';
  const queueShortcut = settings?.queueShortcut || 'Mod+Enter';
  const { busy: sending, error, run } = useAction();
  const area = useRef<HTMLTextAreaElement>(null);
  const focus = useStore(draftFocus);

  useLayoutEffect(() => {
    if (focus?.tabId === tabId) area.current?.focus();
  }, [focus]);

  const send = async () => {
    if (!text.trim()) return;
    await run(async () => {
      await runBeforeSend(tabId);
      await sendLine(tabId, text);
      setDraft(tabId, '');
    });
  };

  const queue = () => {
    if (!text.trim()) return;
    enqueuePrompt(tabId, text);
    setDraft(tabId, '');
    area.current?.focus();  // the next prompt is typed here
  };

  return (
    <>
    <div class="draft-box">
      <textarea
        ref={area}
        aria-label="草稿"
        title={FOCUS_CYCLE_HINT}
        placeholder={`在这里写好再发送到终端（${shortcutLabel(sendShortcut)} 发送，${shortcutLabel(queueShortcut)} 加入队列）`}
        rows={2}
        value={text}
        onInput={(e) => setDraft(tabId, e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.isComposing) return;
          if (matchesShortcut(e, queueShortcut)) {
            e.preventDefault();
            queue();
          } else if (matchesShortcut(e, sendShortcut)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <button type="button" onClick={() => void send()} disabled={!running || sending || !text.trim()}>
        {sending ? '正在发送…' : '发送'}
      </button>
      <button type="button" onClick={queue} disabled={!text.trim()}>
        加入队列
      </button>
      {error && (
        <span class="draft-error" role="alert">
          {error}
        </span>
      )}
    </div>
    <PromptQueue tabId={tabId} />
    </>
  );
}
