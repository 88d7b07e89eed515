import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { reviewFeedback } from './api';
import { Button, TextArea } from '../lib/controls';

// The user's word on one agent session, kept as a card of the review inbox.
export function SessionFeedback({ projectPath, sessionId, onClose }: { projectPath: string; sessionId: string; onClose: () => void }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  const save = useAction();
  useLayoutEffect(() => field.current?.focus(), []);
  const submit = () =>
    save.run(async () => {
      await reviewFeedback(projectPath, sessionId, text);
      setText('');
      return '反馈已保存，可在「审核收件箱」中查看';
    });
  return (
    <div class="session-feedback">
      <label>
        对这个会话的反馈
        <TextArea controlRef={field} rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </label>
      <div class="session-actions">
        <Button disabled={save.busy} onClick={submit}>
          保存反馈
        </Button>
        <Button disabled={save.busy} onClick={onClose}>
          关闭
        </Button>
      </div>
      {save.outcome?.ok && <p role="status">{save.outcome.text}</p>}
      {save.error && <ErrorAlert>保存反馈失败：{save.error}</ErrorAlert>}
    </div>
  );
}
