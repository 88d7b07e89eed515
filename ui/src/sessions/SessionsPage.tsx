import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { SessionFeedback } from '../review/SessionFeedback';
import { getConfig } from '../api';
import { sessionFocus } from '../artifacts/api';
import { SessionArtifacts } from '../artifacts/SessionArtifacts';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime, formatSize } from '../lib/format';
import { baseName } from '../lib/path';
import { useAction } from '../lib/useAction';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { configStore, useConfig } from '../state/config';
import { showPage } from '../state/page';
import { useCurrentProject } from '../state/project';
import { useStore } from '../state/store';
import { openTab } from '../terminal/tabs';
import {
  compactSessions,
  copyText,
  deleteSession,
  displayTitle,
  exportFileName,
  listSessions,
  previewSession,
  renameSession,
  searchSessions,
  sessionMarkdown,
  vaultSearch,
  type SessionEntry,
} from './api';
import { plainText } from './plainText';
import { Snippet } from './Snippet';
import { SessionView, type OpenedSession } from './SessionView';
import { Button, EmptyState, InlineConfirm, Input, TextArea } from '../lib/controls';
import './sessions.css';

const COMPACT_QUESTION = '让 agy 压缩它保存的全部会话记录？压缩会改写 agy 的会话文件，无法撤销。';
const COMPACTED = '已运行 agy conversations compact：agy 已压缩它保存的会话记录，会话列表随之刷新。';


interface ExportView {
  fileName: string;
  markdown: string;
}

// The current project's agy sessions and the search over every session's text.
// A title or a search hit opens the session in place of the list; the search and the list stay
// mounted underneath, so going back finds them as they were, with the keyboard on what opened it.
export function SessionsPage() {
  const projectPath = useCurrentProject();
  const config = useConfig();
  const project = config?.projects.find((p) => p.path === projectPath);
  const [opened, setOpened] = useState<OpenedSession | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  const open = (session: OpenedSession) => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setOpened(session);
  };
  const back = () => {
    setOpened(null);
    requestAnimationFrame(() => opener.current?.focus());
  };
  return (
    <div class="sessions-page">
      {opened && <SessionView session={opened} onBack={back} onResume={resumeSession} />}
      <div class="sessions-browse" hidden={opened !== null}>
        <SessionSearch projectPath={projectPath} onOpen={open} />
        {projectPath === null ? (
          <p class="muted">选择一个项目以查看它的会话</p>
        ) : (
          <SessionList key={projectPath} projectPath={projectPath} name={project?.name || baseName(projectPath)} onOpen={open} />
        )}
      </div>
    </div>
  );
}

// The session goes on in a new agy tab of its project, which shows the tab's saved text first.
function resumeSession({ projectPath, sessionId }: { projectPath: string; sessionId: string }) {
  openTab(projectPath, 'agy', sessionId);
  showPage('project');
}

function SessionList({ projectPath, name, onOpen }: { projectPath: string; name: string; onOpen: (s: OpenedSession) => void }) {
  const config = useConfig();
  const [revision, setRevision] = useState(0);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [confirmCompact, setConfirmCompact] = useState(false);
  const compactButton = useRef<HTMLButtonElement>(null);
  const [exported, setExported] = useState<ExportView | null>(null);
  // A failure shows as the error, compaction's report as the notice.
  const { busy, outcome, error, run } = useAction();
  // A conversation jumped to from elsewhere shows its artifacts and comes into view.
  const focused = useStore(sessionFocus);
  const [artifactsOf, setArtifactsOf] = useState<string | null>(focused);
  const [feedbackOf, setFeedbackOf] = useState<string | null>(null);

  const listing = useAsyncLoad(() => listSessions(projectPath), [projectPath, revision]);
  useLayoutEffect(() => {
    if (focused === null || listing.state !== 'ready') return;
    setArtifactsOf(focused);
    document.querySelector(`.session-row[data-id="${CSS.escape(focused)}"]`)?.scrollIntoView({ block: 'center' });
  }, [focused, listing.state]);

  const saveTitle = () =>
    run(async () => {
      if (!renaming) return;
      configStore.set(await renameSession(renaming.id, renaming.title));
      setRenaming(null);
    });

  const resume = (id: string) => resumeSession({ projectPath, sessionId: id });

  const remove = (id: string) =>
    run(async () => {
      await deleteSession(projectPath, id);
      // The deletion drops the session's title override too.
      configStore.set(await getConfig());
      setConfirming(null);
      setRevision((n) => n + 1);
    });

  const exportOne = (s: SessionEntry) =>
    run(async () => {
      const title = displayTitle(config, s.id, s.title);
      const messages = await previewSession(projectPath, s.id);
      setExported({ fileName: exportFileName(title), markdown: sessionMarkdown(projectPath, s.id, title, messages) });
    });

  const compact = () => {
    setConfirmCompact(false);
    return run(async () => {
      const out = await compactSessions();
      // The CLI writes for a terminal; the page says what was done and shows the rest as text.
      const said = plainText(out);
      setRevision((n) => n + 1);
      return said === '' ? COMPACTED : `${COMPACTED}\nagy 输出：\n${said}`;
    });
  };

  return (
    <section class="session-list-section" aria-label="会话列表">
      <header class="sessions-head">
        <h1 class="sessions-title" title={projectPath}>
          {name} 的会话
        </h1>
        <Button disabled={busy} onClick={() => setRevision((n) => n + 1)}>
          刷新
        </Button>
        <Button
          controlRef={compactButton}
          disabled={busy}
          aria-expanded={confirmCompact}
          onClick={() => setConfirmCompact(true)}
        >
          压缩会话
        </Button>
      </header>
      {confirmCompact && (
        <InlineConfirm
          class="confirm-bar compact-confirm"
          label="确认压缩"
          question={COMPACT_QUESTION}
          confirmLabel="压缩"
          focusConfirm
          busy={busy}
          onConfirm={compact}
          onCancel={() => {
            setConfirmCompact(false);
            compactButton.current?.focus();
          }}
        />
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {outcome?.ok && (
        <div class="notice compact-notice" role="status">
          {outcome.text}
        </div>
      )}
      {listing.state === 'loading' && <p class="muted">正在读取会话…</p>}
      {listing.state === 'failed' && <ErrorAlert>{listing.error}</ErrorAlert>}
      {listing.state === 'ready' && listing.value.length === 0 && <EmptyState title="暂无会话" />}
      {listing.state === 'ready' && listing.value.length > 0 && (
        <ul class="session-list">
          {listing.value.map((s) => {
            const title = displayTitle(config, s.id, s.title);
            return (
              <li key={s.id} class={focused === s.id ? 'session-row focused' : 'session-row'} data-id={s.id}>
                {renaming?.id === s.id ? (
                  <form
                    class="session-rename"
                    onSubmit={(e) => {
                      e.preventDefault();
                      saveTitle();
                    }}
                  >
                    <Input
                      aria-label="会话标题"
                      value={renaming.title}
                      onInput={(e) => setRenaming({ id: s.id, title: (e.target as HTMLInputElement).value })}
                    />
                    <Button type="submit" disabled={busy}>
                      保存
                    </Button>
                    <Button disabled={busy} onClick={() => setRenaming(null)}>
                      取消
                    </Button>
                  </form>
                ) : (
                  <div class="session-info">
                    <button
                      type="button"
                      class="session-title"
                      title="查看会话内容"
                      onClick={() => onOpen({ projectPath, sessionId: s.id, title, mtime: s.mtime, resumable: s.resumable })}
                    >
                      {title}
                    </button>
                    <span class="session-meta muted">
                      <span class="session-time">{formatDateTime(s.mtime)}</span>
                      <span class="session-size">{formatSize(s.size)}</span>
                      {s.totalTokens > 0 && <span>{s.totalTokens.toLocaleString()} tokens</span>}
                      {s.source === 'app' && <span>应用</span>}
                      {s.empty && <span>空</span>}
                    </span>
                  </div>
                )}
                {confirming === s.id ? (
                  <InlineConfirm
                    class="confirm-bar"
                    label="确认删除"
                    question={`删除会话「${title}」？`}
                    confirmLabel="删除"
                    busy={busy}
                    onConfirm={() => remove(s.id)}
                    onCancel={() => setConfirming(null)}
                  />
                ) : (
                  <div class="session-actions">
                    <Button onClick={() => resume(s.id)}>
                      在新标签页中恢复
                    </Button>
                    <Button disabled={busy} onClick={() => setRenaming({ id: s.id, title })}>
                      重命名
                    </Button>
                    <Button disabled={busy} onClick={() => exportOne(s)}>
                      导出
                    </Button>
                    <Button kind="danger" disabled={busy} onClick={() => setConfirming(s.id)}>
                      删除
                    </Button>
                    <Button
                      aria-expanded={artifactsOf === s.id}
                      onClick={() => setArtifactsOf(artifactsOf === s.id ? null : s.id)}
                    >
                      产物
                    </Button>
                    <Button aria-expanded={feedbackOf === s.id} onClick={() => setFeedbackOf(feedbackOf === s.id ? null : s.id)}>
                      反馈
                    </Button>
                  </div>
                )}
                {artifactsOf === s.id && <SessionArtifacts sessionId={s.id} />}
                {feedbackOf === s.id && (
                  <SessionFeedback projectPath={projectPath} sessionId={s.id} onClose={() => setFeedbackOf(null)} />
                )}
              </li>
            );
          })}
        </ul>
      )}
      {exported && <ExportPanel view={exported} onClose={() => setExported(null)} />}
    </section>
  );
}

function ExportPanel({ view, onClose }: { view: ExportView; onClose: () => void }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = () =>
    copyText(view.markdown).then(
      () => setCopied('已复制'),
      (e) => setCopied(`复制失败：${errorText(e)}`),
    );
  return (
    <section class="export-panel" aria-label="导出会话为 Markdown">
      <header class="export-head">
        <h2>导出会话为 Markdown</h2>
        <span class="muted">{view.fileName}</span>
        <Button onClick={copy}>
          复制
        </Button>
        <Button onClick={onClose}>
          关闭
        </Button>
        {copied && <span class="muted">{copied}</span>}
      </header>
      <TextArea class="export-text" readOnly aria-label="Markdown" value={view.markdown} />
    </section>
  );
}

interface Hit {
  projectPath: string;
  resumable: boolean;
  sessionId: string;
  title: string;
  snippet: string;
  // The vault's snippets are escaped and marked; the direct scan's are plain text.
  marked: boolean;
  mtime: number;
}

type Found =
  | { state: 'idle' }
  | { state: 'searching' }
  | { state: 'ready'; hits: Hit[] }
  | { state: 'failed'; error: string };

// Indexed search first; the direct transcript scan when the vault cannot answer.
async function findHits(projectPath: string | null, query: string): Promise<Hit[]> {
  try {
    return (await vaultSearch(projectPath, query)).map((h) => ({ ...h, marked: true }));
  } catch {
    return (await searchSessions(projectPath, query)).map((h) => ({ ...h, marked: false }));
  }
}

function SessionSearch({ projectPath, onOpen }: { projectPath: string | null; onOpen: (s: OpenedSession) => void }) {
  const config = useConfig();
  const [query, setQuery] = useState('');
  const [everywhere, setEverywhere] = useState(projectPath === null);
  const [found, setFound] = useState<Found>({ state: 'idle' });
  const scope = everywhere || projectPath === null ? null : projectPath;

  // The query that found the hits, not the one being typed since, marks the opened message.
  const [searched, setSearched] = useState('');
  const openHit = (h: Hit) =>
    onOpen({
      projectPath: h.projectPath,
      sessionId: h.sessionId,
      title: displayTitle(config, h.sessionId, h.title),
      mtime: h.mtime,
      resumable: h.resumable,
      query: searched,
    });

  const run = async () => {
    setSearched(query);
    if (!query.trim()) {
      setFound({ state: 'idle' });
      return;
    }
    setFound({ state: 'searching' });
    try {
      setFound({ state: 'ready', hits: await findHits(scope, query) });
    } catch (e) {
      setFound({ state: 'failed', error: errorText(e) });
    }
  };

  return (
    <section class="session-search" aria-label="搜索会话">
      <form
        class="search-form"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <Input
          type="search"
          aria-label="搜索会话内容"
          placeholder="搜索会话内容"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <label class="search-scope">
          <input
            type="checkbox"
            checked={scope === null}
            disabled={projectPath === null}
            onChange={(e) => setEverywhere((e.target as HTMLInputElement).checked)}
          />
          所有项目
        </label>
        <Button type="submit" disabled={found.state === 'searching'}>
          搜索
        </Button>
      </form>
      {found.state === 'searching' && <p class="muted">正在搜索…</p>}
      {found.state === 'failed' && <ErrorAlert>{found.error}</ErrorAlert>}
      {found.state === 'ready' && found.hits.length === 0 && <EmptyState title="没有找到匹配的会话" />}
      {found.state === 'ready' && found.hits.length > 0 && (
        <ul class="search-hits">
          {found.hits.map((h, i) => (
            <li key={i} class="search-hit" data-id={h.sessionId}>
              <div class="hit-head">
                <button type="button" class="hit-title" title="查看会话内容" onClick={() => openHit(h)}>
                  {displayTitle(config, h.sessionId, h.title)}
                </button>
                {scope === null && <span class="muted">{baseName(h.projectPath)}</span>}
                <span class="muted">{formatDateTime(h.mtime)}</span>
              </div>
              <div class="hit-snippet" onClick={() => openHit(h)}>{h.marked ? <Snippet html={h.snippet} /> : h.snippet}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
