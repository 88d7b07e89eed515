import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FS_CHANGED } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useConfig } from '../state/config';
import { showPage } from '../state/page';
import { useCurrentProject } from '../state/project';
import { indexRebuild, indexStatus, type IndexStatus } from './api';
import './index.css';

// While a scan runs the status is read every second; after a burst of file changes the indexer
// takes the update a moment later (behind any job before it), so it is read for a while after.
const POLL_MS = 1000;
const FOLLOW_CHANGE_MS = 15000;
// A queued rebuild may not have started when the command answers: keep reading until it ends.
const REBUILD_WAIT_MS = 60000;

// The current project's code index: counts, last update and last error, a running scan with its
// time, and a rebuild. With indexing off it says so and leads to the switch.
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
      <button type="button" onClick={openIndexSwitch}>
        前往设置开启
      </button>
    </section>
  );
}

// The settings page is fetched when first shown: focus the switch once it is there.
function openIndexSwitch() {
  showPage('settings');
  const deadline = Date.now() + 5000;
  const tryFocus = () => {
    const control = document.getElementById('setting-indexEnabled');
    if (control) {
      control.scrollIntoView({ block: 'center' });
      control.focus();
    } else if (Date.now() < deadline) {
      requestAnimationFrame(tryFocus);
    }
  };
  requestAnimationFrame(tryFocus);
}

function IndexStatusView({ projectPath }: { projectPath: string }) {
  const [status, setStatus] = useState<IndexStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rebuilding, setRebuilding] = useState<{ since: number; updatedAt: number } | null>(null);
  const [scanStart, setScanStart] = useState<number | null>(null);
  const [followUntil, setFollowUntil] = useState(0);
  const [now, setNow] = useState(Date.now());
  const alive = useRef(true);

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
      <button type="button" class="index-rebuild" disabled={scanning || rebuilding !== null} onClick={() => void rebuild()}>
        重建索引
      </button>
      {status?.lastError && <div class="error index-last-error">上次索引失败：{status.lastError}</div>}
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </section>
  );
}
