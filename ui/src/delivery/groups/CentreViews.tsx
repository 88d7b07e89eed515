import type { ComponentChildren } from 'preact';
import { useKeptState } from '../../lib/kept';
import { moveAlongTabs } from '../../lib/Tabs';
import { ScheduledTasksView } from '../../scheduler/ScheduledTasksView';
import { GroupsView } from './GroupsView';
import './groups.css';

type CentreView = 'tasks' | 'groups' | 'scheduled';

// The task centre's three views: single automatic tasks, delivery groups and scheduled tasks.
export function CentreViews({ project, tasks }: { project: string; tasks: ComponentChildren }) {
  const [view, setView] = useKeptState<CentreView>('quelt.taskCentre.view', 'tasks', (v): v is CentreView => v === 'tasks' || v === 'groups' || v === 'scheduled');
  return (
    <div class="centre-views">
      <div class="centre-view-tabs" role="tablist" aria-label="任务中心视图" onKeyDown={moveAlongTabs}>
        <button type="button" role="tab" aria-selected={view === 'tasks'} onClick={() => setView('tasks')}>
          自动任务
        </button>
        <button type="button" role="tab" aria-selected={view === 'groups'} onClick={() => setView('groups')}>
          任务组
        </button>
        <button type="button" role="tab" aria-selected={view === 'scheduled'} onClick={() => setView('scheduled')}>
          定时任务
        </button>
      </div>
      {view === 'tasks' ? (
        tasks
      ) : view === 'groups' ? (
        <GroupsView key={project} project={project} />
      ) : (
        <ScheduledTasksView key={project} project={project} />
      )}
    </div>
  );
}
