import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { useKeptState } from '../../lib/kept';
import { Tabs } from '../../lib/Tabs';
import { ScheduledTasksView } from '../../scheduler/ScheduledTasksView';
import { taskToOpen } from '../tasks';
import { GroupsView } from './GroupsView';
import './groups.css';

type CentreView = 'tasks' | 'groups' | 'scheduled';

// The task centre's three views: single automatic tasks, delivery groups and scheduled tasks.
export function CentreViews({ project, tasks }: { project: string; tasks: ComponentChildren }) {
  const [kept, setView] = useKeptState<CentreView>('quelt.taskCentre.view', 'tasks', (v): v is CentreView => v === 'tasks' || v === 'groups' || v === 'scheduled');
  // A task handed over from another page or view is shown where single tasks are listed.
  const view = taskToOpen.get() !== null ? 'tasks' : kept;
  useEffect(() => {
    if (view !== kept) setView(view);
    return taskToOpen.subscribe((id) => {
      if (id !== null) setView('tasks');
    });
  }, []);
  return (
    <div class="centre-views">
      <Tabs
        class="centre-view-tabs"
        label="任务中心视图"
        tabs={[
          ['tasks', '自动任务'],
          ['groups', '任务组'],
          ['scheduled', '定时任务'],
        ]}
        selected={view}
        onSelect={setView}
      />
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
