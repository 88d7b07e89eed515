import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { baseName } from '../lib/path';
import type { Loaded } from '../lib/useAsyncLoad';
import { useCurrentProject } from '../state/project';
import { projectMemoryDecide, projectMemoryDelete, projectMemoryList, projectMemoryMark, type MemoryItem } from './api';
import { Button, EmptyState, Input, PageHeading, TextArea } from '../lib/controls';
import './memory.css';

// The current project's memory: pending lesson candidates to confirm (with an edited text) or
// dismiss, confirmed lessons to search and delete, and a field to mark a conclusion.
export function MemoryPage() {
  const project = useCurrentProject();
  if (project === null) {
    return (
      <div class="memory-page">
        <PageHeading title="项目记忆" />
        <EmptyState title="请先在左侧选择项目。" />
      </div>
    );
  }
  return <ProjectMemory key={project} project={project} />;
}

function ProjectMemory({ project }: { project: string }) {
  const [query, setQuery] = useState('');
  const [items, setItems] = useState<Loaded<MemoryItem[]>>({ state: 'loading' });
  const [revision, setRevision] = useState(0);
  const { busy, error, run } = useAction();
  const [mark, setMark] = useState('');
  const search = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => search.current?.focus(), []);

  // Typing waits a moment; a decision or a mark reloads at once.
  useEffect(() => {
    let alive = true;
    const timer = setTimeout(
      () =>
        projectMemoryList(project, query).then(
          (value) => alive && setItems({ state: 'ready', value }),
          (e) => alive && setItems({ state: 'failed', error: errorText(e) }),
        ),
      query ? 200 : 0,
    );
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [project, query, revision]);

  // Only a change that went through is read back.
  const act = (work: () => Promise<unknown>, after?: () => void) =>
    run(async () => {
      await work();
      after?.();
      setRevision((n) => n + 1);
    });

  const list = items.state === 'ready' ? items.value : [];
  const pending = list.filter((i) => i.pending);
  const lessons = list.filter((i) => !i.pending);

  return (
    <div class="memory-page" aria-busy={busy}>
      <header class="memory-head">
        <h1>项目记忆</h1>
        <span class="muted" title={project}>
          {baseName(project)}
        </span>
      </header>
      <form
        class="memory-mark"
        aria-label="标记结论"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => projectMemoryMark(project, mark), () => setMark(''));
        }}
      >
        <label>
          标记结论（保存为待确认候选，疑似敏感的行会被脱敏）
          <TextArea rows={3} value={mark} onInput={(e) => setMark(e.currentTarget.value)} />
        </label>
        <Button type="submit" disabled={busy}>
          {busy ? '处理中…' : '标记'}
        </Button>
      </form>
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {items.state === 'loading' && <p class="muted">正在读取项目记忆…</p>}
      {items.state === 'failed' && <ErrorAlert>{items.error}</ErrorAlert>}
      <section class="memory-section" aria-label="待确认候选">
        <h2>待确认候选</h2>
        {items.state === 'ready' && pending.length === 0 && <EmptyState title="没有待确认的候选经验。" />}
        <ul class="memory-list">
          {pending.map((item) => (
            <Candidate
              key={item.id}
              item={item}
              busy={busy}
              onConfirm={(text) => act(() => projectMemoryDecide(project, item.id, text))}
              onDismiss={() => act(() => projectMemoryDecide(project, item.id, null))}
            />
          ))}
        </ul>
      </section>
      <section class="memory-section" aria-label="已确认经验">
        <h2>已确认经验</h2>
        <Input
          controlRef={search}
          type="search"
          aria-label="检索经验"
          placeholder="检索已确认经验（待确认候选始终显示）"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        {items.state === 'ready' && lessons.length === 0 && (
          <EmptyState title={query.trim() ? '没有匹配的经验。' : '还没有已确认的经验。'} />
        )}
        <ul class="memory-list">
          {lessons.map((item) => (
            <li key={item.id} class="memory-item" data-lesson-id={item.id}>
              <span class="memory-source muted">{item.source}</span>
              <p class="memory-lesson">{item.lesson}</p>
              <Button
                disabled={busy}
                aria-label={`删除经验：${item.lesson}`}
                onClick={() => act(() => projectMemoryDelete(project, item.lesson))}
              >
                删除
              </Button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}

function Candidate({
  item,
  busy,
  onConfirm,
  onDismiss,
}: {
  item: MemoryItem;
  busy: boolean;
  onConfirm: (text: string) => void;
  onDismiss: () => void;
}) {
  const [text, setText] = useState(item.lesson);
  return (
    <li class="memory-item pending" data-candidate-id={item.id}>
      <span class="memory-source muted">{item.source}</span>
      <label>
        拟入库经验
        <TextArea rows={2} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </label>
      <div class="memory-actions">
        <Button disabled={busy} onClick={() => onConfirm(text)}>
          确认入库
        </Button>
        <Button disabled={busy} onClick={onDismiss}>
          忽略
        </Button>
      </div>
    </li>
  );
}
