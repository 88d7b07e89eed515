import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FS_CHANGED } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { ErrorAlert } from '../lib/ErrorAlert';
import { joinPath } from '../lib/path';
import { showLinkPreview } from '../links/LinkView';
import { useConfig } from '../state/config';
import { showSetting } from '../state/page';
import { useCurrentProject } from '../state/project';
import { indexRebuild, indexStatus, searchSymbols, type IndexStatus, type SymbolHit } from './api';
import { Button, Input, Select } from '../lib/controls';
import './index.css';

// While a scan runs the status is read every second; after a burst of file changes the indexer
// takes the update a moment later (behind any job before it), so it is read for a while after.
const POLL_MS = 1000;
const FOLLOW_CHANGE_MS = 15000;
// A queued rebuild may not have started when the command answers: keep reading until it ends.
const REBUILD_WAIT_MS = 60000;

// The current project's code index: counts, last update and last error, a running scan with its
// time, a rebuild and a search of its symbols. With indexing off it says so and leads to the switch.
export function IndexPanel() {
  const project = useCurrentProject();
  const config = useConfig();
  if (project === null || !config) return null;
  if (!config.settings.indexEnabled) return <IndexOffNotice />;
  return <IndexStatusView key={project} projectPath={project} />;
}

function IndexOffNotice() {
  return (
    <section class="index-panel index-off" aria-label="代码索引">
      <span>代码索引未开启，智能体无法查询项目的符号与引用。</span>
      <Button onClick={openIndexSwitch}>
        前往设置开启
      </Button>
    </section>
  );
}

const openIndexSwitch = () => showSetting('setting-indexEnabled');

function IndexStatusView({ projectPath }: { projectPath: string }) {
  const [status, setStatus] = useState<IndexStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rebuilding, setRebuilding] = useState<{ since: number; updatedAt: number } | null>(null);
  const [scanStart, setScanStart] = useState<number | null>(null);
  const [followUntil, setFollowUntil] = useState(0);
  const [now, setNow] = useState(Date.now());
  const alive = useRef(true);
  const [searching, setSearching] = useState(false);
  const searchToggle = useRef<HTMLButtonElement>(null);

  async function refresh() {
    try {
      const next = await indexStatus(projectPath);
      if (!alive.current) return;
      setStatus(next);
      setError(null);
      setScanStart((start) => (next.indexing ? (start ?? Date.now()) : null));
      setRebuilding((r) => (r && (next.updatedAt !== r.updatedAt || Date.now() - r.since > REBUILD_WAIT_MS) ? null : r));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }

  useEffect(() => {
    alive.current = true;
    void refresh();
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => {
      alive.current = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [projectPath]);
  useReloadOn(FS_CHANGED, () => {
    setFollowUntil(Date.now() + FOLLOW_CHANGE_MS);
    void refresh();
  });

  const polling = status?.indexing === true || rebuilding !== null || followUntil > 0;
  useEffect(() => {
    if (!polling) return;
    const timer = window.setInterval(() => {
      setNow(Date.now());
      setFollowUntil((until) => (until > Date.now() ? until : 0));
      void refresh();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [polling, projectPath]);

  async function rebuild() {
    const before = status?.updatedAt ?? 0;
    setRebuilding({ since: Date.now(), updatedAt: before });
    try {
      await indexRebuild(projectPath);
      await refresh();
    } catch (e) {
      setRebuilding(null);
      setError(errorText(e));
    }
  }

  const scanning = status?.indexing === true;
  const seconds = scanStart === null ? 0 : Math.max(0, Math.floor((now - scanStart) / 1000));
  return (
    <section class="index-panel" aria-label="代码索引">
      <h2 class="index-title">代码索引</h2>
      {status && (
        <dl class="index-counts">
          <div>
            <dt>文件</dt>
            <dd class="index-files">{status.files}</dd>
          </div>
          <div>
            <dt>定义</dt>
            <dd class="index-symbols">{status.symbols}</dd>
          </div>
          <div>
            <dt>上次更新</dt>
            <dd class="index-updated">{status.updatedAt > 0 ? new Date(status.updatedAt).toLocaleString('zh-CN') : '尚未扫描'}</dd>
          </div>
        </dl>
      )}
      {scanning && (
        <p class="index-scanning" role="status">
          正在扫描，已用 {seconds} 秒
        </p>
      )}
      {!scanning && rebuilding && (
        <p class="index-scanning" role="status">
          重建已排队…
        </p>
      )}
      <Button class="index-rebuild" disabled={scanning || rebuilding !== null} onClick={() => void rebuild()}>
        重建索引
      </Button>
      <button
        type="button"
        class="index-search-toggle"
        ref={searchToggle}
        aria-expanded={searching}
        onClick={() => setSearching(!searching)}
      >
        搜索符号
      </button>
      {status?.lastError && <div class="error index-last-error">上次索引失败：{status.lastError}</div>}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {searching && (
        <SymbolSearch
          projectPath={projectPath}
          revision={status?.updatedAt ?? 0}
          onClose={() => {
            setSearching(false);
            searchToggle.current?.focus();
          }}
        />
      )}
    </section>
  );
}

const KINDS: [string, string][] = [
  ['', '全部类型'],
  ['function', '函数'],
  ['method', '方法'],
  ['class', '类'],
  ['struct', '结构体'],
  ['interface', '接口'],
  ['enum', '枚举'],
  ['type', '类型'],
  ['const', '常量'],
  ['module', '模块'],
  ['impl', '实现'],
];
const KIND_LABELS: Record<string, string> = Object.fromEntries(KINDS.filter(([k]) => k));
// Typing searches once it pauses this long; Enter searches at once.
const TYPE_PAUSE_MS = 250;

type Found = { state: 'idle' } | { state: 'searching' } | { state: 'ready'; hits: SymbolHit[] } | { state: 'failed'; error: string };

// The search opens with the keyboard in its box; a result opens the file at its line in the
// preview, whose 关闭 brings the keyboard back to the result. Escape closes the search.
function SymbolSearch({ projectPath, revision, onClose }: { projectPath: string; revision: number; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [kind, setKind] = useState('');
  const [found, setFound] = useState<Found>({ state: 'idle' });
  const box = useRef<HTMLInputElement>(null);
  const latest = useRef(0);
  useLayoutEffect(() => box.current?.focus(), []);

  async function run(text: string, k: string) {
    const ticket = ++latest.current;
    if (!text.trim()) {
      setFound({ state: 'idle' });
      return;
    }
    setFound({ state: 'searching' });
    try {
      const hits = await searchSymbols(projectPath, text.trim(), k || undefined);
      if (ticket === latest.current) setFound({ state: 'ready', hits });
    } catch (e) {
      if (ticket === latest.current) setFound({ state: 'failed', error: errorText(e) });
    }
  }

  // Typing, a new kind and a finished scan search again.
  useEffect(() => {
    const timer = window.setTimeout(() => void run(query, kind), TYPE_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [query, kind, revision]);

  const open = (h: SymbolHit) =>
    showLinkPreview({ path: joinPath(projectPath, h.file), startLine: h.line, endLine: h.endLine || h.line, readOnly: false }, '');

  return (
    <div
      class="symbol-search"
      role="search"
      aria-label="搜索符号"
      onKeyDown={(e) => {
        if (e.key === 'Escape' && !e.defaultPrevented) {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <form
        class="symbol-search-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run(query, kind);
        }}
      >
        <Input
          type="search"
          controlRef={box}
          aria-label="符号名"
          placeholder="输入符号名或片段，如 parse、Config"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <Select aria-label="符号类型" value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
          {KINDS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </Select>
      </form>
      {found.state === 'searching' && <p class="muted symbol-search-note">正在搜索…</p>}
      {found.state === 'failed' && <ErrorAlert>符号搜索失败：{found.error}</ErrorAlert>}
      {found.state === 'ready' && found.hits.length === 0 && <p class="muted symbol-search-note">没有找到匹配的符号</p>}
      {found.state === 'ready' && found.hits.length > 0 && (
        <ul class="symbol-hits" aria-label="符号搜索结果">
          {found.hits.map((h) => (
            <li key={`${h.file}:${h.line}:${h.name}`}>
              <button type="button" class="symbol-hit" title={h.signature || h.name} onClick={() => open(h)}>
                <span class="symbol-kind" data-kind={h.kind}>
                  {KIND_LABELS[h.kind] ?? h.kind}
                </span>
                <span class="symbol-name">{h.name}</span>
                <span class="symbol-place muted">
                  {h.file}:{h.line}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
