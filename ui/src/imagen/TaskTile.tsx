import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { Button } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatElapsed } from '../lib/format';
import '../lib/spinner.css';
import { useAction } from '../lib/useAction';
import { useNow } from '../lib/useNow';
import { openExternal } from '../links/api';
import { cancelTask, deleteTask } from './api';
import type { ImagenTask } from './api';
import { SOURCE_LABELS, STATUS_LABELS } from './model';
import { Thumb } from './pictures';
import type { Tasks } from './tasks';

export function TaskTile({ task: t, tasks, onOpen }: { task: ImagenTask; tasks: Tasks; onOpen: (index: number) => void }) {
  const action = useAction();
  const unfinished = t.status === 'queued' || t.status === 'running';
  return (
    <div class="imagen-task" data-task-id={t.id}>
      <header>
        <span class={`imagen-status ${t.status}`}>{STATUS_LABELS[t.status] ?? t.status}</span>
        <span class="imagen-source">{SOURCE_LABELS[t.source] ?? t.source}</span>
        <span class="imagen-resolved">{t.resolvedSize}</span>
        <span class="imagen-task-actions">
          {unfinished && (
            <Button kind="quiet" disabled={action.busy} onClick={() => action.run(() => cancelTask(t.id).then(tasks.put))}>
              取消
            </Button>
          )}
          <Button
            kind="quiet"
            disabled={action.busy}
            aria-label="删除任务"
            onClick={() => action.run(() => deleteTask(t.id).then(() => tasks.drop(t.id)))}
          >
            删除任务
          </Button>
        </span>
      </header>
      <p class="imagen-prompt">{t.prompt}</p>
      {t.status === 'running' && <Busy since={t.createdAt} />}
      {t.status === 'succeeded' && <Outcome task={t} onOpen={onOpen} />}
      {t.error !== '' && <p class="imagen-error">{t.error}</p>}
      {t.resultUrls.length > 0 && <RescueLinks urls={t.resultUrls} />}
      {action.error !== null && <ErrorAlert>{action.error}</ErrorAlert>}
    </div>
  );
}

function Busy({ since }: { since: number }) {
  const now = useNow();
  return (
    <p class="imagen-busy" role="status">
      <span class="spinner" aria-hidden="true" />
      生成中，已用时 <span class="imagen-elapsed">{formatElapsed(now - since)}</span>
    </p>
  );
}

function Outcome({ task, onOpen }: { task: ImagenTask; onOpen: (index: number) => void }) {
  const kept = task.images.map((image, index) => ({ image, index })).filter(({ image }) => !image.deleted);
  const sizes = kept.map(({ image: i }) => (i.width > 0 && i.height > 0 ? `${i.width}×${i.height}` : '尺寸未知'));
  return (
    <>
      <p class="imagen-outcome">
        <span class="imagen-count">{kept.length} 张图片</span>
        {sizes.length > 0 && <span class="imagen-sizes">{sizes.join('、')}</span>}
      </p>
      {kept.length > 0 && (
        <ul class="imagen-gallery">
          {kept.map(({ index }) => (
            <li key={index}>
              <Thumb taskId={task.id} index={index} onOpen={() => onOpen(index)} />
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

// The addresses of results that could not be fetched, so the user can still open them.
function RescueLinks({ urls }: { urls: string[] }) {
  const [error, setError] = useState('');
  return (
    <div class="imagen-rescue">
      <span>原始图片地址：</span>
      <ul>
        {urls.map((url) => (
          <li key={url}>
            <a
              href={url}
              rel="noreferrer"
              onClick={(e) => {
                e.preventDefault();
                setError('');
                openExternal(url).catch((err) => setError(errorText(err)));
              }}
            >
              {url}
            </a>
          </li>
        ))}
      </ul>
      {error !== '' && <ErrorAlert>{error}</ErrorAlert>}
    </div>
  );
}
