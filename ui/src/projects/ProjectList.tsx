import { useState } from 'preact/hooks';
import './projects.css';
import { errorText, openDialog } from '../bridge';
import { InlineConfirm } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { configStore, useConfig, type Config, type ProjectEntry } from '../state/config';
import { showPage } from '../state/page';
import { selectProject, useCurrentProject } from '../state/project';
import { terminalEnded } from '../terminal/registry';
import { closeTab, tabName, useTerminalTabs } from '../terminal/tabs';
import { addProject, removeProject } from './api';

const PICK_TITLE = '选择项目文件夹';
const ALREADY_LISTED = '该文件夹已在项目列表中';

// The registered projects in the sidebar: pick one to work on, add a folder, remove one after
// asking. Each command answers with the whole configuration, which replaces the shared one.

export function ProjectList() {
  const config = useConfig();
  const current = useCurrentProject();
  const { busy, error, setError, run: act } = useAction();
  const [confirming, setConfirming] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const tabs = useTerminalTabs();

  if (!config) return null;
  const projects = config.projects ?? [];

  function run(change: (path: string) => Promise<Config>, path: string): Promise<boolean> {
    setNotice(null);
    return act(async () => {
      configStore.set(await change(path));
    });
  }

  function open(project: ProjectEntry) {
    selectProject(project.path);
    showPage('project');
  }

  // add_project answers with the whole configuration, the same one when the folder was listed
  // already (under its resolved path, which the picked one need not be). A new entry is opened.
  async function add(path: string): Promise<boolean> {
    const before = new Set(projects.map((p) => p.path));
    if (!(await run(addProject, path))) return false;
    const added = (configStore.get()?.projects ?? []).find((p) => !before.has(p.path));
    if (added) open(added);
    else setNotice(ALREADY_LISTED);
    return true;
  }

  // Removal ends the project's terminals: the confirmation names those still running, and none is
  // left behind to come back when the folder is added again.
  const tabsOf = (path: string) => tabs.open.filter((t) => t.projectPath === path);
  async function remove(path: string) {
    const own = tabsOf(path);
    if (!(await run(removeProject, path))) return;
    setConfirming(null);
    for (const t of own) closeTab(t.id);
  }

  return (
    <div class="projects">
      {projects.length === 0 && <p class="muted">暂无项目</p>}
      <ul class="project-list">
        {projects.map((p) => (
          <li key={p.path} class="project-row">
            {confirming === p.path ? (
              <InlineConfirm
                class="project-confirm"
                question={`移除项目「${p.name || p.path}」？`}
                confirmLabel="移除"
                busy={busy}
                onConfirm={() => void remove(p.path)}
                onCancel={() => setConfirming(null)}
              >
                <RunningAgents names={tabsOf(p.path).filter((t) => !terminalEnded(t.id)).map(tabName)} />
              </InlineConfirm>
            ) : (
              <>
                <button
                  type="button"
                  class={p.path === current ? 'project selected' : 'project'}
                  aria-current={p.path === current ? 'true' : undefined}
                  title={p.path}
                  onClick={() => open(p)}
                >
                  {p.name || p.path}
                </button>
                <button
                  type="button"
                  class="project-remove"
                  aria-label={`移除项目 ${p.name || p.path}`}
                  title="移除项目"
                  disabled={busy}
                  onClick={() => {
                    setError(null);
                    setNotice(null);
                    setConfirming(p.path);
                  }}
                >
                  ×
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
      <AddProject busy={busy} add={add} start={() => {
          // A new pick starts clean: an earlier folder's error must not outlive a cancelled one.
          setNotice(null);
          setError(null);
        }} fail={setError} />
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      {notice !== null && (
        <p class="project-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}

function RunningAgents({ names }: { names: string[] }) {
  if (names.length === 0) return null;
  return (
    <span class="project-confirm-running" role="alert">
      仍在运行的终端将被结束：{names.join('、')}
    </span>
  );
}

// The folder comes from the native picker; the backend still normalises what it gets (links) and
// says when it is no folder. Cancelling the picker changes nothing. The button stays disabled
// while the picker is open, so a second click cannot open another one.
function AddProject({
  busy,
  add,
  start,
  fail,
}: {
  busy: boolean;
  add: (path: string) => Promise<boolean>;
  start: () => void;
  fail: (message: string) => void;
}) {
  const [picking, setPicking] = useState(false);

  async function pick() {
    start();
    setPicking(true);
    let path: string | null;
    try {
      path = await openDialog({ directory: true, title: PICK_TITLE });
    } catch (e) {
      fail(errorText(e));
      return;
    } finally {
      setPicking(false);
    }
    if (path !== null) await add(path);
  }

  return (
    <button type="button" class="project-add" disabled={busy || picking} onClick={pick}>
      添加项目
    </button>
  );
}
