import { useEffect, useRef, useState } from 'preact/hooks';
import './projects.css';
import { errorText, invoke } from '../bridge';
import { configStore, useConfig, type Config, type ProjectEntry } from '../state/config';
import { showPage } from '../state/page';
import { selectProject, useCurrentProject } from '../state/project';

// The registered projects in the sidebar: pick one to work on, add a folder, remove one after
// asking. Each command answers with the whole configuration, which replaces the shared one.
export function ProjectList() {
  const config = useConfig();
  const current = useCurrentProject();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);

  if (!config) return null;
  const projects = config.projects ?? [];

  async function run(cmd: 'add_project' | 'remove_project', path: string): Promise<boolean> {
    setBusy(true);
    setError(null);
    try {
      configStore.set(await invoke<Config>(cmd, { path }));
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  }

  function open(project: ProjectEntry) {
    selectProject(project.path);
    showPage('project');
  }

  return (
    <div class="projects">
      {projects.length === 0 && <p class="muted">暂无项目</p>}
      <ul class="project-list">
        {projects.map((p) => (
          <li key={p.path} class="project-row">
            {confirming === p.path ? (
              <div class="project-confirm" role="group" aria-label="确认移除">
                <span class="project-confirm-text">移除项目「{p.name || p.path}」？</span>
                <button
                  type="button"
                  class="danger"
                  disabled={busy}
                  onClick={async () => {
                    if (await run('remove_project', p.path)) setConfirming(null);
                  }}
                >
                  移除
                </button>
                <button type="button" disabled={busy} onClick={() => setConfirming(null)}>
                  取消
                </button>
              </div>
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
      <AddProject busy={busy} add={(path) => run('add_project', path)} />
      {error !== null && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// The window layer offers the page no folder picker yet, so the folder is typed in; the backend
// normalises what it gets (spaces, quotes, links) and says when it is no folder.
function AddProject({ busy, add }: { busy: boolean; add: (path: string) => Promise<boolean> }) {
  const [open, setOpen] = useState(false);
  const [path, setPath] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  if (!open) {
    return (
      <button type="button" class="project-add" disabled={busy} onClick={() => setOpen(true)}>
        添加项目
      </button>
    );
  }
  return (
    <form
      class="project-add-form"
      onSubmit={async (event) => {
        event.preventDefault();
        if (await add(path)) {
          setPath('');
          setOpen(false);
        }
      }}
    >
      <label class="field-label" for="project-add-path">
        项目文件夹
      </label>
      <input
        id="project-add-path"
        ref={input}
        type="text"
        spellcheck={false}
        placeholder="/path/to/project"
        value={path}
        onInput={(e) => setPath(e.currentTarget.value)}
      />
      <div class="button-row">
        <button type="submit" disabled={busy}>
          添加
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setPath('');
            setOpen(false);
          }}
        >
          取消
        </button>
      </div>
    </form>
  );
}
