import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { DELIVERY_CHANGED } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { autoDeliveryList, type Task } from './api';
import { isActiveStage } from './tasks';

// Stage changes inside a run send no event: while a task is active the list is read again this often.
const ACTIVE_POLL_MS = 1500;

// A project's automatic tasks as they stand: read on `delivery-changed` and, while one is active,
// every ACTIVE_POLL_MS. Only the latest read is kept; a failed one leaves the last list beside
// its error.
export function useTaskList(project: string) {
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loads = useRef(0);

  const reload = useCallback(() => {
    const run = ++loads.current;
    autoDeliveryList(project).then(
      (value) => {
        if (run !== loads.current) return;
        setTasks(value);
        setLoadError(null);
      },
      (e) => run === loads.current && setLoadError(errorText(e)),
    );
  }, [project]);

  useEffect(() => {
    reload();
    return () => {
      loads.current++;
    };
  }, [reload]);
  // Group notices and dispatches change no task of this list.
  useReloadOn(DELIVERY_CHANGED, reload, (payload) => !(typeof payload?.id === 'string' && payload.id.startsWith('group')));

  const anyActive = tasks?.some((t) => isActiveStage(t.stage)) ?? false;
  useEffect(() => {
    if (!anyActive) return;
    const timer = setInterval(reload, ACTIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [anyActive, reload]);

  return { tasks, loadError, reload };
}
