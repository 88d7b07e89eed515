import { useLayoutEffect, useRef } from 'preact/hooks';
import { useAction } from '../lib/useAction';
import { useStore } from '../state/store';
import { FOCUS_CYCLE_HINT } from './focusCycle';
import { draftFocus, runBeforeSend, sendLine, setDraft, useDraft } from './drafts';

// A text area under a terminal: what is written here goes to the agent only when 发送 is pressed
// (or Ctrl/Cmd+Enter), as the text followed by Enter.
export function DraftBox({ tabId, running }: { tabId: string; running: boolean }) {
  const text = useDraft(tabId);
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

  return (
    <div class="draft-box">
      <textarea
        ref={area}
        aria-label="草稿"
        title={FOCUS_CYCLE_HINT}
        placeholder="在这里写好再发送到终端（Ctrl+Enter 发送）"
        rows={2}
        value={text}
        onInput={(e) => setDraft(tabId, e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <button type="button" onClick={() => void send()} disabled={!running || sending || !text.trim()}>
        {sending ? '正在发送…' : '发送'}
      </button>
      {error && (
        <span class="draft-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
