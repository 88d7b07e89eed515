import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../state/store';
import { tabName } from '../terminal/tabs';
import { currentPick, pickTab, sendPick } from './picks';
import { Button, TextArea } from '../lib/controls';
import './preview.css';

// The element picked in the preview, shown over its tab's terminal with a field for what the
// agent should do with it.
export function PickDialog() {
  const pick = useStore(currentPick);
  const [request, setRequest] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    setRequest('');
    if (pick) field.current?.focus();
  }, [pick]);

  if (!pick) return null;
  const tab = pickTab(pick);
  if (!tab) return null;
  const close = () => currentPick.set(null);
  const send = () => {
    if (request.trim() !== '') sendPick(pick, request);
  };

  return (
    <div
      class="pick-dialog"
      role="dialog"
      aria-label="已抓取的页面元素"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          close();
        }
      }}
    >
      <h3>
        已抓取 &lt;{pick.tag}&gt; · 发往 {tabName(tab)}
      </h3>
      {pick.screenshot ? (
        <img class="pick-shot" src={pick.screenshot} alt="元素截图" />
      ) : (
        pick.screenshotError && <p class="pick-shot-error">截图不可用：{pick.screenshotError}</p>
      )}
      <dl class="pick-facts">
        <dt>选择器</dt>
        <dd>
          <code>{pick.selector}</code>
        </dd>
        {pick.text && (
          <>
            <dt>文本</dt>
            <dd>{pick.text}</dd>
          </>
        )}
        {pick.styles && (
          <>
            <dt>样式</dt>
            <dd class="pick-styles">{pick.styles}</dd>
          </>
        )}
      </dl>
      <label>
        要求
        <TextArea
          controlRef={field}
          rows={3}
          value={request}
          placeholder="想让 agent 对这个元素做什么？（Ctrl+Enter 发送）"
          onInput={(e) => setRequest(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              send();
            }
          }}
        />
      </label>
      <div class="pick-actions">
        <Button disabled={request.trim() === ''} onClick={send}>
          发送
        </Button>
        <Button onClick={close}>
          取消
        </Button>
      </div>
    </div>
  );
}
