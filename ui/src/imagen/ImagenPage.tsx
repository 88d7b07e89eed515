import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, listen } from '../bridge';
import { IMAGEN_TASK } from '../events';
import type { ImagenTask } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { openExternal } from '../links/api';
import { resolveSize } from './api';
import type { ResolvedSize } from './api';
import './imagen.css';

const STATUS_LABELS: Record<string, string> = {
  queued: '排队中',
  running: '生成中',
  succeeded: '已完成',
  failed: '失败',
  canceled: '已取消',
};

const SOURCE_LABELS: Record<string, string> = {
  gui: '界面',
  mcp: '智能体',
};

const SIZE_REFUSED = '无法识别的尺寸（支持比例 如 16:9、像素 如 2048x2048、auto）';

// Image generation: what a typed size becomes, and the tasks announced while the page is open.
export function ImagenPage() {
  return (
    <div class="imagen-page">
      <h1>文生图</h1>
      <SizeBox />
      <TaskList />
    </div>
  );
}

type Shown = { state: 'empty' } | { state: 'resolved'; size: ResolvedSize } | { state: 'refused' } | { state: 'failed'; error: string };

function SizeBox() {
  const [text, setText] = useState('');
  const [shown, setShown] = useState<Shown>({ state: 'empty' });
  const input = useRef<HTMLInputElement>(null);
  const asked = useRef(0);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    if (text.trim() === '') {
      setShown({ state: 'empty' });
      return;
    }
    // Only the answer to the latest text counts: typing may outrun the answers.
    const run = ++asked.current;
    resolveSize(text).then(
      (size) => run === asked.current && setShown(size === null ? { state: 'refused' } : { state: 'resolved', size }),
      (e) => run === asked.current && setShown({ state: 'failed', error: errorText(e) }),
    );
  }, [text]);
  return (
    <section class="imagen-size" aria-label="尺寸">
      <label for="imagen-size-input">尺寸</label>
      <input
        id="imagen-size-input"
        ref={input}
        value={text}
        placeholder="如 16:9、2048x2048 或 auto"
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
      />
      <output for="imagen-size-input" class="imagen-size-result" aria-live="polite">
        {shown.state === 'resolved' && (
          <>
            <span class="imagen-pixels">{shown.size.pixels === 'auto' ? '自动（由上游决定）' : shown.size.pixels}</span>
            {shown.size.clamped && <span class="imagen-clamped">已按上游规则调整</span>}
          </>
        )}
        {shown.state === 'refused' && <span class="imagen-refused">{SIZE_REFUSED}</span>}
      </output>
      {shown.state === 'failed' && <ErrorAlert>{shown.error}</ErrorAlert>}
    </section>
  );
}

function TaskList() {
  const [tasks, setTasks] = useState<ImagenTask[]>([]);
  useEffect(
    () =>
      listen(IMAGEN_TASK, (task) =>
        setTasks((list) => {
          const at = list.findIndex((t) => t.id === task.id);
          if (at < 0) return [task, ...list];
          const next = list.slice();
          next[at] = task;
          return next;
        }),
      ),
    [],
  );
  return (
    <section class="imagen-tasks" aria-label="生成任务">
      <h2>生成任务</h2>
      {tasks.length === 0 ? (
        <p class="muted">页面打开后提交的任务会显示在这里。</p>
      ) : (
        <ul>
          {tasks.map((t) => (
            <li key={t.id} class="imagen-task" data-task-id={t.id}>
              <header>
                <span class={`imagen-status ${t.status}`}>{STATUS_LABELS[t.status] ?? t.status}</span>
                <span class="imagen-source">{SOURCE_LABELS[t.source] ?? t.source}</span>
                <span class="imagen-resolved">{t.resolvedSize}</span>
              </header>
              <p class="imagen-prompt">{t.prompt}</p>
              {t.status === 'running' && <Busy since={t.createdAt} />}
              {t.status === 'succeeded' && <Outcome task={t} />}
              {t.error !== '' && <p class="imagen-error">{t.error}</p>}
              {t.resultUrls.length > 0 && <RescueLinks urls={t.resultUrls} />}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// "12 秒", "3 分 05 秒".
function elapsedText(ms: number) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} 秒`;
  return `${Math.floor(seconds / 60)} 分 ${String(seconds % 60).padStart(2, '0')} 秒`;
}

function Busy({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <p class="imagen-busy" role="status">
      <span class="imagen-spinner" aria-hidden="true" />
      生成中，已用时 <span class="imagen-elapsed">{elapsedText(now - since)}</span>
    </p>
  );
}

function Outcome({ task }: { task: ImagenTask }) {
  const sizes = task.images.map((i) => (i.width > 0 && i.height > 0 ? `${i.width}×${i.height}` : '尺寸未知'));
  return (
    <p class="imagen-outcome">
      <span class="imagen-count">{task.images.length} 张图片</span>
      {sizes.length > 0 && <span class="imagen-sizes">{sizes.join('、')}</span>}
    </p>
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
