import { useState } from 'preact/hooks';
import { ScheduleEditor, newSchedule } from './ScheduleEditor';

// The task centre's scheduled-task view. For now it holds the schedule editor, which shows when a
// schedule would next run.
export function ScheduledTasksView() {
  const [schedule, setSchedule] = useState(newSchedule);
  return (
    <div class="scheduled-view">
      <h2>定时任务</h2>
      <ScheduleEditor schedule={schedule} onChange={setSchedule} />
    </div>
  );
}
