import { formatDateTime } from '../lib/format';
import { PAUSED_FOR_SWITCH, removePrompt, usePromptQueue, useQueuePaused } from './promptQueue';

// The tab's waiting prompts under its draft box, and why none goes out while an account switch
// holds the queue.
export function PromptQueue({ tabId }: { tabId: string }) {
  const items = usePromptQueue(tabId);
  const paused = useQueuePaused(tabId);
  if (items.length === 0 && !paused) return null;
  return (
    <section class="prompt-queue" aria-label="待发队列" data-paused={paused ? 'true' : undefined}>
      {paused && (
        <p class="prompt-queue-paused" role="status">
          {PAUSED_FOR_SWITCH}
        </p>
      )}
      <ol>
        {items.map((item, i) => (
          <li key={`${i}:${item.text}`} class="prompt-queue-item">
            <span class="prompt-queue-text">{item.text}</span>
            {item.sendAt !== undefined && <span class="muted"> 定时 {formatDateTime(item.sendAt)}</span>}
            <button type="button" aria-label={`移除第 ${i + 1} 条`} onClick={() => removePrompt(tabId, i)}>
              移除
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
