import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { errorText, listen, openDialog } from '../bridge';
import { IMAGEN_SETTINGS_UPDATED, IMAGEN_TASK } from '../events';
import type { ImagenSettingsView, ImagenStylePresetView } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatElapsed } from '../lib/format';
import '../lib/spinner.css';
import { useNow } from '../lib/useNow';
import { openExternal } from '../links/api';
import { imagenSettingsGet } from '../settings/imagen_api';
import {
  addRefBytes,
  addRefFile,
  addRefUrl,
  cancelTask,
  deleteImage,
  deleteTask,
  listConversations,
  listTasks,
  readImage,
  refThumbnail,
  resolveSize,
  saveConversations,
  submitTask,
  thumbnail,
} from './api';
import type { ImagenConversation, ImagenMessage, ImagenRefImage, ImagenTask, ImagenTaskDeleted, ResolvedSize } from './api';
import './imagen.css';
import { isRecord, isString, useKeptState } from '../lib/kept';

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
const NEW_TITLE = '新对话';
const TITLE_CHARS = 20;
// The tasks the page loads at start; the backend answers 500 at most.
const TASKS_LOADED = 500;

type TaskMap = Record<string, ImagenTask>;

function newId(prefix: string) {
  return `${prefix}_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
}

function freshConversation(): ImagenConversation {
  return { id: newId('conv'), title: NEW_TITLE, updatedAt: Date.now(), messages: [] };
}

const isRefList = (v: unknown): v is ImagenRefImage[] =>
  Array.isArray(v) && v.every((r) => isRecord(r) && typeof r.id === 'string' && typeof r.path === 'string' && typeof r.url === 'string');

const newestFirst = (list: ImagenConversation[]) => [...list].sort((a, b) => b.updatedAt - a.updatedAt);

// Image generation: conversations of requests and their tasks, the composer, and the tasks that
// agents submit while the page is open.
export function ImagenPage() {
  const tasks = useTasks();
  // The prompt being written and its references survive leaving the page and a reload.
  const [refs, setKeptRefs] = useKeptState<ImagenRefImage[]>('quelt.imagen.refs', [], isRefList);
  // Changes in one tick (several images pasted) build on each other.
  const refsNow = useRef(refs);
  refsNow.current = refs;
  const setRefs = (change: (old: ImagenRefImage[]) => ImagenRefImage[]) => {
    refsNow.current = change(refsNow.current);
    setKeptRefs(refsNow.current);
  };
  const [viewing, setViewing] = useState<{ taskId: string; index: number } | null>(null);
  const conversations = useConversations();
  const active = conversations.list?.find((c) => c.id === conversations.activeId) ?? null;
  const inConversations = new Set((conversations.list ?? []).flatMap((c) => c.messages.map((m) => m.taskId)));
  const others = tasks.announced.filter((id) => !inConversations.has(id) && tasks.map[id]).map((id) => tasks.map[id]);
  const viewed = viewing ? tasks.map[viewing.taskId] : undefined;

  const submitted = (
    conversationId: string,
    task: ImagenTask,
    message: Omit<ImagenMessage, 'id' | 'role' | 'taskId' | 'createdAt'>,
  ) => {
    tasks.offer(task);
    const now = Date.now();
    const user: ImagenMessage = { ...message, id: newId('msg'), role: 'user', taskId: '', createdAt: now };
    const answer: ImagenMessage = {
      id: newId('msg'),
      role: 'assistant',
      prompt: '',
      stylePresetId: '',
      refImages: [],
      params: message.params,
      taskId: task.id,
      createdAt: now,
    };
    conversations.change(conversationId, (c) => ({
      ...c,
      // A new conversation is named after its first request.
      title: c.messages.length === 0 && c.title === NEW_TITLE ? [...message.prompt].slice(0, TITLE_CHARS).join('') : c.title,
      updatedAt: now,
      messages: [...c.messages, user, answer],
    }));
  };

  return (
    <div class="imagen-page">
      <h1>文生图</h1>
      <div class="imagen-layout">
        <ConversationList state={conversations} />
        <section class="imagen-thread" aria-label="对话内容">
          {conversations.loadError !== '' && <ErrorAlert>{conversations.loadError}</ErrorAlert>}
          {active && <Thread conversation={active} tasks={tasks} onOpen={(taskId, index) => setViewing({ taskId, index })} />}
          <Composer
            conversationId={active?.id ?? ''}
            refs={refs}
            setRefs={setRefs}
            onSubmitted={submitted}
          />
        </section>
      </div>
      <section class="imagen-tasks" aria-label="生成任务">
        <h2>智能体任务</h2>
        {others.length === 0 ? (
          <p class="muted">页面打开后智能体提交的任务会显示在这里。</p>
        ) : (
          <ul>
            {others.map((t) => (
              <li key={t.id}>
                <TaskTile task={t} tasks={tasks} onOpen={(index) => setViewing({ taskId: t.id, index })} />
              </li>
            ))}
          </ul>
        )}
      </section>
      {viewing && viewed && (
        <Viewer
          task={viewed}
          index={viewing.index}
          onClose={() => setViewing(null)}
          onChanged={tasks.put}
          onUseRef={(ref) => setRefs((list) => (list.some((r) => r.id === ref.id) ? list : [...list, ref]))}
        />
      )}
    </div>
  );
}

// ---- Tasks ---------------------------------------------------------------------------------------

interface Tasks {
  map: TaskMap;
  loaded: boolean;
  announced: string[]; // ids first heard of while the page is open, newest first
  put: (task: ImagenTask) => void;
  // A task as it was created: the events may already have brought a later state.
  offer: (task: ImagenTask) => void;
  drop: (id: string) => void;
}

// The tasks announced while the page was shown, kept while the window lives: leaving the page for
// a terminal and coming back must not lose an agent's task from its list.
let announcedKept: string[] = [];

function useTasks(): Tasks {
  const [map, setMap] = useState<TaskMap>({});
  const [loaded, setLoaded] = useState(false);
  const [announced, setAnnouncedState] = useState<string[]>(announcedKept);
  const setAnnounced = (change: (ids: string[]) => string[]) =>
    setAnnouncedState((ids) => (announcedKept = change(ids)));
  const put = (task: ImagenTask) => setMap((m) => ({ ...m, [task.id]: task }));
  const offer = (task: ImagenTask) => setMap((m) => (m[task.id] ? m : { ...m, [task.id]: task }));
  const drop = (id: string) =>
    setMap((m) => {
      const next = { ...m };
      delete next[id];
      return next;
    });
  useEffect(
    () =>
      listen(IMAGEN_TASK, (event) => {
        const payload = event as ImagenTask | ImagenTaskDeleted;
        if ('deleted' in payload) {
          drop(payload.id);
          return;
        }
        setMap((m) => {
          if (!m[payload.id]) setAnnounced((ids) => (ids.includes(payload.id) ? ids : [payload.id, ...ids]));
          return { ...m, [payload.id]: payload };
        });
      }),
    [],
  );
  useEffect(() => {
    let alive = true;
    listTasks(TASKS_LOADED).then(
      (list) => {
        if (!alive) return;
        // What an event already brought is newer than the list.
        setMap((m) => ({ ...Object.fromEntries(list.map((t) => [t.id, t])), ...m }));
        setLoaded(true);
      },
      () => alive && setLoaded(true),
    );
    return () => {
      alive = false;
    };
  }, []);
  return { map, loaded, announced, put, offer, drop };
}

// ---- Conversations -------------------------------------------------------------------------------

interface Conversations {
  list: ImagenConversation[] | null;
  activeId: string;
  loadError: string;
  saveError: string;
  select: (id: string) => void;
  create: () => void;
  change: (id: string, update: (c: ImagenConversation) => ImagenConversation) => void;
  remove: (id: string) => void;
}

// The page owns the history: every change is saved whole, newest first.
function useConversations(): Conversations {
  const [list, setList] = useState<ImagenConversation[] | null>(null);
  const [activeId, setActiveId] = useState('');
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const current = useRef<ImagenConversation[]>([]);

  useEffect(() => {
    listConversations().then(
      (stored) => {
        const shown = stored.length > 0 ? newestFirst(stored) : [freshConversation()];
        current.current = shown;
        setList(shown);
        setActiveId(shown[0].id);
      },
      (e) => {
        const fresh = [freshConversation()];
        current.current = fresh;
        setList(fresh);
        setActiveId(fresh[0].id);
        setLoadError(`读取对话失败：${errorText(e)}`);
      },
    );
  }, []);

  const commit = (next: ImagenConversation[]) => {
    current.current = next;
    setList(next);
    saveConversations(next).then(
      () => setSaveError(''),
      (e) => setSaveError(`保存对话失败：${errorText(e)}`),
    );
  };

  return {
    list,
    activeId,
    loadError,
    saveError,
    select: setActiveId,
    create: () => {
      const fresh = freshConversation();
      commit([fresh, ...current.current]);
      setActiveId(fresh.id);
    },
    change: (id, update) => {
      const at = current.current.findIndex((c) => c.id === id);
      const changed = update(at >= 0 ? current.current[at] : freshConversation());
      commit(newestFirst([changed, ...current.current.filter((c) => c.id !== id)]));
      setActiveId(changed.id);
    },
    remove: (id) => {
      const rest = current.current.filter((c) => c.id !== id);
      // There is always a conversation to write in.
      const next = rest.length > 0 ? rest : [freshConversation()];
      commit(next);
      if (id === activeId || rest.length === 0) setActiveId(next[0].id);
    },
  };
}

function ConversationList({ state }: { state: Conversations }) {
  return (
    <nav class="imagen-conversations" aria-label="对话">
      {/* Until the stored list is read, a new conversation would be replaced by it. */}
      <button type="button" class="imagen-new" onClick={state.create} disabled={state.list === null}>
        新对话
      </button>
      {state.saveError !== '' && <ErrorAlert>{state.saveError}</ErrorAlert>}
      {state.list === null ? (
        <p class="muted">正在读取对话…</p>
      ) : (
        <ul>
          {state.list.map((c) => (
            <ConversationItem key={c.id} conversation={c} active={c.id === state.activeId} state={state} />
          ))}
        </ul>
      )}
    </nav>
  );
}

function ConversationItem({
  conversation: c,
  active,
  state,
}: {
  conversation: ImagenConversation;
  active: boolean;
  state: Conversations;
}) {
  const [mode, setMode] = useState<'show' | 'rename' | 'ask'>('show');
  const [name, setName] = useState(c.title);
  const field = useRef<HTMLInputElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (mode === 'rename') field.current?.select();
    if (mode === 'ask') keep.current?.focus();
  }, [mode]);
  const title = c.title || NEW_TITLE;
  const rename = () => {
    const next = name.trim();
    setMode('show');
    if (next !== '' && next !== c.title) state.change(c.id, (old) => ({ ...old, title: next }));
  };
  return (
    <li class={active ? 'imagen-conversation active' : 'imagen-conversation'} data-conversation-id={c.id}>
      {mode === 'rename' ? (
        <input
          ref={field}
          aria-label="对话名称"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') rename();
            if (e.key === 'Escape') setMode('show');
          }}
          onBlur={rename}
        />
      ) : (
        <button type="button" class="imagen-conversation-open" aria-current={active} onClick={() => state.select(c.id)}>
          {title}
        </button>
      )}
      {mode === 'ask' ? (
        <span class="confirm-bar" role="group" aria-label="确认删除">
          删除对话「{title}」？
          <button type="button" class="danger" onClick={() => state.remove(c.id)}>
            确认删除
          </button>
          <button type="button" ref={keep} onClick={() => setMode('show')}>
            保留
          </button>
        </span>
      ) : (
        <span class="imagen-conversation-actions">
          <button
            type="button"
            aria-label={`重命名「${title}」`}
            onClick={() => {
              setName(c.title);
              setMode('rename');
            }}
          >
            重命名
          </button>
          <button type="button" aria-label={`删除「${title}」`} onClick={() => setMode('ask')}>
            删除
          </button>
        </span>
      )}
    </li>
  );
}

function Thread({
  conversation,
  tasks,
  onOpen,
}: {
  conversation: ImagenConversation;
  tasks: Tasks;
  onOpen: (taskId: string, index: number) => void;
}) {
  if (conversation.messages.length === 0) {
    return <p class="muted imagen-empty">写下提示词，生成的图片会出现在这里。</p>;
  }
  return (
    <ol class="imagen-messages">
      {conversation.messages.map((m) =>
        m.role === 'assistant' ? (
          <li key={m.id} class="imagen-answer">
            {tasks.map[m.taskId] ? (
              <TaskTile task={tasks.map[m.taskId]} tasks={tasks} onOpen={(index) => onOpen(m.taskId, index)} />
            ) : (
              <p class="muted imagen-task-gone">{tasks.loaded ? '任务已删除' : '正在读取任务…'}</p>
            )}
          </li>
        ) : (
          <li key={m.id} class="imagen-request">
            <p class="imagen-request-prompt">{m.prompt}</p>
            <p class="imagen-request-params">
              {[m.params.model, m.params.size, `${m.params.n} 张`, m.params.styleName].filter((s) => s !== '').join(' · ')}
            </p>
            {m.refImages.length > 0 && (
              <ul class="imagen-refs">
                {m.refImages.map((r) => (
                  <li key={r.id}>
                    <RefTile image={r} />
                  </li>
                ))}
              </ul>
            )}
          </li>
        ),
      )}
    </ol>
  );
}

// ---- Task tiles ----------------------------------------------------------------------------------

function TaskTile({ task: t, tasks, onOpen }: { task: ImagenTask; tasks: Tasks; onOpen: (index: number) => void }) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const act = (work: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    work()
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const unfinished = t.status === 'queued' || t.status === 'running';
  return (
    <div class="imagen-task" data-task-id={t.id}>
      <header>
        <span class={`imagen-status ${t.status}`}>{STATUS_LABELS[t.status] ?? t.status}</span>
        <span class="imagen-source">{SOURCE_LABELS[t.source] ?? t.source}</span>
        <span class="imagen-resolved">{t.resolvedSize}</span>
        <span class="imagen-task-actions">
          {unfinished && (
            <button type="button" disabled={busy} onClick={() => act(() => cancelTask(t.id).then(tasks.put))}>
              取消
            </button>
          )}
          <button
            type="button"
            disabled={busy}
            aria-label="删除任务"
            onClick={() => act(() => deleteTask(t.id).then(() => tasks.drop(t.id)))}
          >
            删除任务
          </button>
        </span>
      </header>
      <p class="imagen-prompt">{t.prompt}</p>
      {t.status === 'running' && <Busy since={t.createdAt} />}
      {t.status === 'succeeded' && <Outcome task={t} onOpen={onOpen} />}
      {t.error !== '' && <p class="imagen-error">{t.error}</p>}
      {t.resultUrls.length > 0 && <RescueLinks urls={t.resultUrls} />}
      {error !== '' && <ErrorAlert>{error}</ErrorAlert>}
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

// True once the element has come near the visible part of its scrolled panel.
function useSeen<T extends Element>() {
  const ref = useRef<T>(null);
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || seen) return;
    if (typeof IntersectionObserver === 'undefined') {
      setSeen(true);
      return;
    }
    const watch = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setSeen(true);
        watch.disconnect();
      }
    }, { rootMargin: '200px' });
    watch.observe(el);
    return () => watch.disconnect();
  }, [seen]);
  return { ref, seen };
}

// A picture that loads once it scrolls into view.
function usePicture(seen: boolean, load: () => Promise<string>, key: string) {
  const [state, setState] = useState<{ src: string; error: string }>({ src: '', error: '' });
  useEffect(() => {
    if (!seen) return;
    let alive = true;
    load().then(
      (src) => alive && setState({ src, error: '' }),
      (e) => alive && setState({ src: '', error: errorText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [seen, key]);
  return state;
}

function Thumb({ taskId, index, onOpen }: { taskId: string; index: number; onOpen: () => void }) {
  const { ref, seen } = useSeen<HTMLButtonElement>();
  const picture = usePicture(seen, () => thumbnail(taskId, index), `${taskId}-${index}`);
  return (
    <button ref={ref} type="button" class="imagen-thumb" aria-label={`查看第 ${index + 1} 张图片`} onClick={onOpen}>
      {picture.src !== '' ? (
        <img src={picture.src} alt="" />
      ) : picture.error !== '' ? (
        <span class="imagen-thumb-error">载入失败：{picture.error}</span>
      ) : (
        <span class="imagen-thumb-loading">载入中…</span>
      )}
    </button>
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

// The large view of one generated image, with what can be done to it.
function Viewer({
  task,
  index,
  onClose,
  onChanged,
  onUseRef,
}: {
  task: ImagenTask;
  index: number;
  onClose: () => void;
  onChanged: (task: ImagenTask) => void;
  onUseRef: (ref: ImagenRefImage) => void;
}) {
  const [src, setSrc] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
    let alive = true;
    readImage(task.id, index).then(
      (data) => alive && setSrc(`data:${data.mime};base64,${data.base64}`),
      (e) => alive && setError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [task.id, index]);
  const image = task.images[index];
  return (
    <div
      class="imagen-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="查看大图"
      onKeyDown={(e) => e.key === 'Escape' && onClose()}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div class="imagen-viewer-box">
        {src !== '' ? <img class="imagen-large" src={src} alt={task.prompt} /> : error === '' && <p class="muted">载入中…</p>}
        {error !== '' && <ErrorAlert>{error}</ErrorAlert>}
        {note !== '' && <p class="imagen-viewer-note" role="status">{note}</p>}
        <div class="imagen-viewer-actions">
          <button
            type="button"
            disabled={!image || image.deleted}
            onClick={() => {
              setError('');
              addRefFile(image.path).then(
                (ref) => {
                  onUseRef(ref);
                  setNote('已加入参考图');
                },
                (e) => setError(errorText(e)),
              );
            }}
          >
            用作参考图
          </button>
          <button
            type="button"
            class="danger"
            disabled={!image || image.deleted}
            onClick={() => {
              setError('');
              deleteImage(task.id, index).then(
                (changed) => {
                  onChanged(changed);
                  onClose();
                },
                (e) => setError(errorText(e)),
              );
            }}
          >
            删除图片
          </button>
          <button type="button" ref={close} onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- The composer --------------------------------------------------------------------------------

function RefTile({ image, onRemove }: { image: ImagenRefImage; onRemove?: () => void }) {
  const { ref, seen } = useSeen<HTMLSpanElement>();
  const picture = usePicture(
    seen && image.url === '',
    () => refThumbnail(image.path),
    image.path,
  );
  const src = image.url !== '' ? image.url : picture.src;
  return (
    <span ref={ref} class="imagen-ref" data-ref-id={image.id} title={image.name}>
      {src !== '' ? <img src={src} alt={image.name} /> : <span class="imagen-ref-name">{picture.error !== '' ? `载入失败：${picture.error}` : image.name}</span>}
      {onRemove && (
        <button type="button" class="imagen-ref-remove" aria-label={`移除参考图 ${image.name}`} onClick={onRemove}>
          ×
        </button>
      )}
    </span>
  );
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result));
    reader.onerror = () => fail('读取图片失败');
    reader.readAsDataURL(file);
  });
}

function Composer({
  conversationId,
  refs,
  setRefs,
  onSubmitted,
}: {
  conversationId: string;
  refs: ImagenRefImage[];
  setRefs: (update: (list: ImagenRefImage[]) => ImagenRefImage[]) => void;
  onSubmitted: (
    conversationId: string,
    task: ImagenTask,
    message: Omit<ImagenMessage, 'id' | 'role' | 'taskId' | 'createdAt'>,
  ) => void;
}) {
  const [settings, setSettings] = useState<ImagenSettingsView | null>(null);
  const [prompt, setPrompt] = useKeptState('quelt.imagen.prompt', '', isString);
  const [presetId, setPresetId] = useState('');
  const [model, setModel] = useState('');
  const [size, setSize] = useState('');
  const [count, setCount] = useState(0);
  const [link, setLink] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const promptField = useRef<HTMLTextAreaElement>(null);

  useEffect(() => promptField.current?.focus(), [conversationId]);
  useEffect(() => {
    imagenSettingsGet().then(setSettings, () => setSettings(null));
    return listen(IMAGEN_SETTINGS_UPDATED, setSettings);
  }, []);

  const presets: ImagenStylePresetView[] = (settings?.stylePresets ?? []).filter((p) => p.enabled);
  const n = count > 0 ? count : Math.min(4, Math.max(1, settings?.defaultN ?? 1));

  const addRef = (adding: Promise<ImagenRefImage>) => {
    setError('');
    adding.then(
      (ref) => setRefs((list) => (list.some((r) => r.id === ref.id) ? list : [...list, ref])),
      (e) => setError(errorText(e)),
    );
  };
  const addPictures = (files: FileList | null | undefined) => {
    let added = false;
    for (const file of Array.from(files ?? [])) {
      if (!file.type.startsWith('image/')) continue;
      added = true;
      addRef(readAsDataUrl(file).then((url) => addRefBytes(file.name, url)));
    }
    return added;
  };

  const generate = () => {
    if (busy) return;
    setBusy(true);
    setError('');
    const preset = presets.find((p) => p.id === presetId);
    submitTask({
      prompt,
      model: model.trim(),
      size: size.trim(),
      n,
      refImages: refs.map((r) => (r.url !== '' ? r.url : r.path)),
      stylePresetId: presetId,
      conversationId,
    })
      .then((task) => {
        onSubmitted(conversationId, task, {
          prompt: prompt.trim(),
          stylePresetId: presetId,
          refImages: refs,
          params: { model: task.model, size: task.size, n: task.n, styleName: task.styleName || preset?.name || '' },
        });
        setPrompt('');
        setRefs(() => []);
        promptField.current?.focus();
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };

  const onSubmit = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    generate();
  };

  return (
    <form
      class="imagen-composer"
      aria-label="生成图片"
      onSubmit={onSubmit}
      onPaste={(e) => {
        if (addPictures(e.clipboardData?.files)) e.preventDefault();
      }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (addPictures(e.dataTransfer?.files)) return;
        const dropped = (e.dataTransfer?.getData('text/uri-list') || e.dataTransfer?.getData('text/plain') || '').split('\n')[0].trim();
        if (dropped !== '') addRef(addRefUrl(dropped));
      }}
    >
      <label class="imagen-prompt-label" for="imagen-prompt">
        提示词
      </label>
      <textarea
        id="imagen-prompt"
        ref={promptField}
        rows={3}
        value={prompt}
        placeholder="描述想要的画面，可粘贴或拖入参考图；Ctrl+Enter 生成"
        onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            generate();
          }
        }}
      />
      {refs.length > 0 && (
        <ul class="imagen-refs" aria-label="参考图">
          {refs.map((r) => (
            <li key={r.id}>
              <RefTile image={r} onRemove={() => setRefs((list) => list.filter((x) => x.id !== r.id))} />
            </li>
          ))}
        </ul>
      )}
      <div class="imagen-options">
        <label>
          风格
          <select value={presetId} onChange={(e) => setPresetId((e.target as HTMLSelectElement).value)}>
            <option value="">无</option>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          模型
          <input value={model} placeholder={settings?.model ?? ''} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          数量
          <select value={String(n)} onChange={(e) => setCount(Number((e.target as HTMLSelectElement).value))}>
            {[1, 2, 3, 4].map((k) => (
              <option key={k} value={String(k)}>
                {k}
              </option>
            ))}
          </select>
        </label>
      </div>
      <SizeBox text={size} setText={setSize} placeholder={settings?.size} />
      <div class="imagen-ref-adders">
        <button
          type="button"
          onClick={() =>
            openDialog({ title: '选择参考图' }).then(
              (path) => path !== null && addRef(addRefFile(path)),
              (e) => setError(errorText(e)),
            )
          }
        >
          从文件添加参考图
        </button>
        <input
          aria-label="图片链接"
          value={link}
          placeholder="https://…"
          onInput={(e) => setLink((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              if (link.trim() !== '') {
                addRef(addRefUrl(link));
                setLink('');
              }
            }
          }}
        />
        <button
          type="button"
          disabled={link.trim() === ''}
          onClick={() => {
            addRef(addRefUrl(link));
            setLink('');
          }}
        >
          添加链接
        </button>
      </div>
      {error !== '' && <ErrorAlert>{error}</ErrorAlert>}
      <button type="submit" class="primary imagen-generate" disabled={busy}>
        {busy ? '提交中…' : '生成'}
      </button>
    </form>
  );
}

type Shown = { state: 'empty' } | { state: 'resolved'; size: ResolvedSize } | { state: 'refused' } | { state: 'failed'; error: string };

// The size as typed, with what the backend makes of it; empty keeps the settings' size.
function SizeBox({ text, setText, placeholder }: { text: string; setText: (t: string) => void; placeholder?: string }) {
  const [shown, setShown] = useState<Shown>({ state: 'empty' });
  const asked = useRef(0);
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
        value={text}
        placeholder={placeholder ? `默认 ${placeholder}；如 16:9、2048x2048 或 auto` : '如 16:9、2048x2048 或 auto'}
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
