import type { ComponentChildren } from 'preact';
import { useKeptState } from '../../lib/kept';
import { moveAlongTabs } from '../../lib/Tabs';
import { GroupsView } from './GroupsView';
import './groups.css';

// The task centre's two views: single automatic tasks, and delivery groups.
export function CentreViews({ project, tasks }: { project: string; tasks: ComponentChildren }) {
  const [view, setView] = useKeptState<'tasks' | 'groups'>('quelt.taskCentre.view', 'tasks', (v): v is 'tasks' | 'groups' => v === 'tasks' || v === 'groups');
  return (
    <div class="centre-views">
      <div class="centre-view-tabs" role="tablist" aria-label="任务中心视图" onKeyDown={moveAlongTabs}>
        <button type="button" role="tab" aria-selected={view === 'tasks'} onClick={() => setView('tasks')}>
          自动任务
        </button>
        <button type="button" role="tab" aria-selected={view === 'groups'} onClick={() => setView('groups')}>
          任务组
        </button>
      </div>
      {view === 'tasks' ? tasks : <GroupsView key={project} project={project} />}
    </div>
  );
}
