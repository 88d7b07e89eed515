import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import type { FilePreview } from '../files/api';
import { PreviewBody } from '../files/Preview';
import { ErrorAlert } from '../lib/ErrorAlert';
import { moveAlongTabs } from '../lib/Tabs';
import { formatDateTime, formatSize } from '../lib/format';
import { baseName } from '../lib/path';
import { useAsyncLoad, type Loaded } from '../lib/useAsyncLoad';
import { pasteIntoProjectTerminal } from '../links/terminalLinks';
import { displayTitle, listSessions } from '../sessions/api';
import { useConfig } from '../state/config';
import {
  artifactAction,
  artifactCancel,
  artifactFavorite,
  artifactOpen,
  artifactRefresh,
  artifactSearch,
  jumpToSession,
  type ArtifactAction,
  type ArtifactOpenResult,
  type ArtifactRow,
  type SearchFilter,
} from './api';
import { Button, EmptyState, Input, Select } from '../lib/controls';
import '../files/files.css';
import './artifacts.css';

const KINDS: [string, string][] = [
  ['', '全部类型'],
  ['markdown', 'Markdown'],
  ['text', '文本'],
  ['image', '图片'],
];

const STOPPED = '索引刷新已停止，列表显示的是已保存的结果。';

// The artifacts that agy left in the brain folders of every registered project, from the
// backend's index: refreshed when the page opens, when the scratch option or the projects change
// and on request; the refresh is cancelled when the page closes or the user stops it.
export function ArtifactCentrePage() {
  const config = useConfig();
  const projects = config?.projects ?? [];
  const projectsKey = projects.map((p) => p.path).join('\n');
  const [filter, setFilter] = useState<SearchFilter>({ query: '', project: '', kind: '', scratch: false, favorites: false });
  const [refreshing, setRefreshing] = useState(false);
  const [refreshNote, setRefreshNote] = useState<string | null>(null);
  const [searchRevision, setSearchRevision] = useState(0);
  const [rows, setRows] = useState<Loaded<ArtifactRow[]>>({ state: 'loading' });
  const [selected, setSelected] = useState<ArtifactRow | null>(null);
  const runs = useRef(0);
  const search = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => search.current?.focus(), []);

  const refresh = async () => {
    const run = ++runs.current;
    setRefreshing(true);
    setRefreshNote(null);
    try {
      const finished = await artifactRefresh(filter.scratch);
      if (run === runs.current && !finished) setRefreshNote(STOPPED);
    } catch (error) {
      if (run === runs.current) setRefreshNote(`刷新索引失败：${errorText(error)}`);
    } finally {
      if (run === runs.current) {
        setRefreshing(false);
        setSearchRevision((n) => n + 1);
      }
    }
  };
  const stop = () => void artifactCancel().catch(() => {});

  useEffect(() => {
    void refresh();
  }, [filter.scratch, projectsKey]);
  useEffect(
    () => () => {
      runs.current++;
      void artifactCancel().catch(() => {});
    },
    [],
  );

  // Typing waits a moment; the other filters apply at once.
  useEffect(() => {
    let alive = true;
    const timer = setTimeout(
      () =>
        artifactSearch(filter).then(
          (value) => alive && setRows({ state: 'ready', value }),
          (error) => alive && setRows({ state: 'failed', error: errorText(error) }),
        ),
      filter.query ? 200 : 0,
    );
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [filter, searchRevision]);

  const set = (change: Partial<SearchFilter>) => setFilter((f) => ({ ...f, ...change }));
  const updateRow = (row: ArtifactRow) => {
    setRows((r) => (r.state === 'ready' ? { state: 'ready', value: r.value.map((x) => (x.id === row.id ? row : x)) } : r));
    if (selected?.id === row.id) setSelected(row);
  };
  const [rowError, setRowError] = useState<string | null>(null);
  const toggleFavorite = (row: ArtifactRow) => {
    setRowError(null);
    artifactFavorite(row, !row.favorite).then(
      () => updateRow({ ...row, favorite: !row.favorite }),
      (error) => setRowError(errorText(error)),
    );
  };
  const sessionTitle = useSessionTitles(rows.state === 'ready' ? rows.value : []);
  const projectName = (path: string) => projects.find((p) => p.path === path)?.name || baseName(path);

  return (
    <div class="artifact-centre">
      <header class="artifact-head">
        <h1>产物中心</h1>
        {refreshing ? (
          <>
            <span class="muted" role="status">
              正在刷新索引…
            </span>
            <Button onClick={stop}>
              停止刷新
            </Button>
          </>
        ) : (
          <Button onClick={() => void refresh()}>
            刷新索引
          </Button>
        )}
      </header>
      <div class="artifact-filters" role="search">
        <Input
          controlRef={search}
          type="search"
          aria-label="搜索产物"
          placeholder="搜索文件名、摘要、会话或内容"
          value={filter.query}
          onInput={(e) => set({ query: (e.target as HTMLInputElement).value })}
        />
        <Select aria-label="项目" value={filter.project} onChange={(e) => set({ project: (e.target as HTMLSelectElement).value })}>
          <option value="">全部项目</option>
          {projects.map((p) => (
            <option key={p.path} value={p.path}>
              {p.name || baseName(p.path)}
            </option>
          ))}
        </Select>
        <Select aria-label="类型" value={filter.kind} onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value })}>
          {KINDS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </Select>
        <label>
          <input type="checkbox" checked={filter.scratch} onChange={(e) => set({ scratch: (e.target as HTMLInputElement).checked })} />
          包含 scratch
        </label>
        <label>
          <input
            type="checkbox"
            checked={filter.favorites}
            onChange={(e) => set({ favorites: (e.target as HTMLInputElement).checked })}
          />
          只看收藏
        </label>
      </div>
      {refreshNote && (
        <div class="notice" role="status">
          {refreshNote}
        </div>
      )}
      {rowError && <ErrorAlert>{rowError}</ErrorAlert>}
      <div class="artifact-body">
        <div class="artifact-list-pane">
          {rows.state === 'loading' && <p class="muted">正在读取…</p>}
          {rows.state === 'failed' && <ErrorAlert>{rows.error}</ErrorAlert>}
          {rows.state === 'ready' && rows.value.length === 0 && <EmptyState title="没有找到产物" />}
          {rows.state === 'ready' && rows.value.length > 0 && (
            <ul class="artifact-list" aria-label="产物列表">
              {rows.value.map((row) => (
                <li
                  key={row.id}
                  class={selected?.id === row.id ? 'artifact-row selected' : 'artifact-row'}
                  data-id={row.id}
                  data-missing={row.missing ? 'true' : undefined}
                >
                  <button type="button" class="artifact-open" onClick={() => setSelected(row)}>
                    <span class="artifact-name">{row.rel}</span>
                    {row.missing && <span class="artifact-missing">已删除</span>}
                    <span class="artifact-summary">{row.summary}</span>
                    <span class="artifact-meta muted">
                      {projectName(row.project)} · <span title={`会话 ${row.session}`}>{sessionTitle(row)}</span> · {formatDateTime(row.updated)} · {formatSize(row.size)}
                    </span>
                  </button>
                  <Button class="artifact-star"
                    aria-label="收藏"
                    aria-pressed={row.favorite}
                    onClick={() => toggleFavorite(row)}
                  >
                    {row.favorite ? '★' : '☆'}
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </div>
        {selected ? (
          <ArtifactDetail key={selected.id} row={selected} />
        ) : (
          <p class="muted artifact-empty">选择一个产物以查看内容和快照</p>
        )}
      </div>
    </div>
  );
}

// The titles of the sessions the listed artifacts came from, read once per project; until they
// arrive (or for a session no longer listed) the row shows a short form of the id.
function useSessionTitles(rows: ArtifactRow[]): (row: ArtifactRow) => string {
  const config = useConfig();
  const [titles, setTitles] = useState<Map<string, string>>(new Map());
  const projectsKey = [...new Set(rows.map((r) => r.project))].sort().join('\n');
  useEffect(() => {
    let alive = true;
    const projects = projectsKey === '' ? [] : projectsKey.split('\n');
    void Promise.all(projects.map((p) => listSessions(p).catch(() => []))).then((lists) => {
      if (!alive) return;
      const next = new Map<string, string>();
      lists.forEach((list, i) => list.forEach((s) => next.set(`${projects[i]}\n${s.id}`, s.title)));
      setTitles(next);
    });
    return () => {
      alive = false;
    };
  }, [projectsKey]);
  return (row) => {
    const title = titles.get(`${row.project}\n${row.session}`);
    const shown = title === undefined ? undefined : displayTitle(config, row.session, title);
    return shown?.trim() ? shown : `会话 ${row.session.slice(0, 8)}`;
  };
}

const ACTIONS: [ArtifactAction, string][] = [
  ['reveal', '在文件管理器中显示'],
  ['copy', '复制路径'],
  ['reference', '引用到终端'],
  ['jump', '跳转到会话'],
];

// One artifact: its current content (when the file is still there) and its stored snapshots.
function ArtifactDetail({ row }: { row: ArtifactRow }) {
  const opened = useAsyncLoad(() => artifactOpen(row), [row.id]);
  const [shown, setShown] = useState<number>(-1); // -1: the current content; else a snapshot
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const act = async (action: ArtifactAction, result: ArtifactOpenResult) => {
    setError(null);
    setNotice(null);
    try {
      const answer = await artifactAction(row, action, result.path);
      if (action === 'jump') jumpToSession(row.project, row.session);
      const path = result.path ?? row.rel;
      if (action === 'copy') setNotice(`已复制路径：${path}`);
      if (action === 'reveal') setNotice(`已在文件管理器中显示：${path}`);
      if (action === 'reference' && answer) pasteIntoProjectTerminal(row.project, answer);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <section class="artifact-detail" aria-label="产物内容">
      <header class="artifact-detail-head">
        <span class="preview-name" title={row.rel}>
          {baseName(row.rel)}
        </span>
        {opened.state === 'ready' && (
          <span class="artifact-actions">
            {ACTIONS.map(([action, label]) => (
              <Button key={action} onClick={() => void act(action, opened.value)}>
                {label}
              </Button>
            ))}
          </span>
        )}
      </header>
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {notice && (
        <div class="notice" role="status">
          {notice}
        </div>
      )}
      {opened.state === 'loading' && <p class="muted">正在读取…</p>}
      {opened.state === 'failed' && <ErrorAlert>{opened.error}</ErrorAlert>}
      {opened.state === 'ready' && <Versions row={row} result={opened.value} shown={shown} onShow={setShown} />}
    </section>
  );
}

function Versions({
  row,
  result,
  shown,
  onShow,
}: {
  row: ArtifactRow;
  result: ArtifactOpenResult;
  shown: number;
  onShow: (n: number) => void;
}) {
  // A file that has gone opens on its newest snapshot.
  if (shown === -1 && !result.preview && result.versions.length > 0) shown = 0;
  const current = shown === -1 && result.preview && result.path;
  const snapshot = shown >= 0 ? result.versions[shown] : undefined;
  const asPreview = (body: string): FilePreview => ({
    kind: row.kind === 'markdown' ? 'markdown' : 'text',
    content: body,
    mime: 'text/plain',
    mtimeMs: 0,
    size: body.length,
  });
  return (
    <>
      <div class="tabs artifact-versions" role="tablist" aria-label="版本" onKeyDown={moveAlongTabs}>
        {result.preview && (
          <button type="button" role="tab" aria-selected={shown === -1} class={shown === -1 ? 'tab active' : 'tab'} onClick={() => onShow(-1)}>
            当前内容
          </button>
        )}
        {result.versions.map((v, n) => (
          <button
            key={n}
            type="button"
            role="tab"
            aria-selected={shown === n}
            class={shown === n ? 'tab active' : 'tab'}
            onClick={() => onShow(n)}
          >
            快照 {formatDateTime(v.captured)}
          </button>
        ))}
      </div>
      {!result.preview && <p class="notice">原文件已删除{result.versions.length > 0 ? '，可查看保存的快照' : '，没有保存的快照'}</p>}
      {current && <PreviewBody path={result.path!} preview={result.preview!} />}
      {snapshot && <PreviewBody path={row.rel} preview={asPreview(snapshot.body)} />}
    </>
  );
}
