import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FS_CHANGED } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { ErrorAlert } from '../lib/ErrorAlert';
import { baseName } from '../lib/path';
import { Tabs } from '../lib/Tabs';
import { useConfig } from '../state/config';
import { useStore } from '../state/store';
import { useCurrentProject } from '../state/project';
import { watchProject, type FsEntry } from './api';
import { DiffView } from './DiffView';
import { FileTree } from './FileTree';
import { Preview } from './Preview';
import { WorktreePanel } from './WorktreePanel';
import { worktreeToShow } from './show_worktree';
import './files.css';

type Tab = 'files' | 'diff' | 'worktrees';

const TABS: [Tab, string][] = [
  ['files', '文件'],
  ['diff', '变更'],
  ['worktrees', 'Worktree'],
];

// One project's files, changes and worktrees. The backend watches the project while it is shown;
// every `fs-changed` makes what is on screen read again.
export function Workspace({ projectPath, name }: { projectPath: string; name?: string }) {
  const [tab, setTab] = useState<Tab>('files');
  const [selected, setSelected] = useState<FsEntry | null>(null);
  const [revision, setRevision] = useState(0);
  const [watchError, setWatchError] = useState<string | null>(null);
  const asked = useStore(worktreeToShow);
  const [wanted, setWanted] = useState<string | null>(null);
  useEffect(() => {
    if (asked === null) return;
    setWanted(asked);
    setTab('worktrees');
    worktreeToShow.set(null);
  }, [asked]);

  useReloadOn(FS_CHANGED, () => setRevision((n) => n + 1));

  useEffect(() => {
    setSelected(null);
    setWatchError(null);
    watchProject(projectPath).catch((error) => setWatchError(errorText(error)));
  }, [projectPath]);

  return (
    <div class="workspace">
      <header class="workspace-head">
        <h1 class="workspace-title" title={projectPath}>
          {name || baseName(projectPath)}
        </h1>
        <Tabs tabs={TABS} selected={tab} onSelect={setTab} />
      </header>
      {watchError && <ErrorAlert>无法监视项目目录：{watchError}</ErrorAlert>}
      {tab === 'files' && (
        <div class="files-pane">
          <FileTree root={projectPath} revision={revision} selected={selected} onSelect={setSelected} />
          {selected && !selected.isDir ? (
            <Preview path={selected.path} revision={revision} />
          ) : (
            <p class="muted preview-empty">选择一个文件以预览</p>
          )}
        </div>
      )}
      {tab === 'diff' && <DiffView projectPath={projectPath} revision={revision} />}
      {tab === 'worktrees' && <WorktreePanel projectPath={projectPath} revision={revision} wanted={wanted} />}
    </div>
  );
}

// The workspace of the project picked in the sidebar, if any.
export function CurrentWorkspace() {
  const path = useCurrentProject();
  const config = useConfig();
  if (path === null) return null;
  const project = config?.projects.find((p) => p.path === path);
  return <Workspace key={path} projectPath={path} name={project?.name} />;
}
