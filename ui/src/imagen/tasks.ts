import { useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import { IMAGEN_TASK } from '../events';
import { listTasks } from './api';
import type { ImagenTask, ImagenTaskDeleted } from './api';

// The tasks the page loads at start; the backend answers 500 at most.
const TASKS_LOADED = 500;

type TaskMap = Record<string, ImagenTask>;

export interface Tasks {
  map: TaskMap;
  loaded: boolean;
  announced: string[]; // ids first heard of while the page is open, newest first
  put: (task: ImagenTask) => void;
  // A task as it was created: the events may already have brought a later state.
  offer: (task: ImagenTask) => void;
  drop: (id: string) => void;
}

// The tasks announced while the page was shown, kept while the window lives: leaving the page for
// a terminal and coming back must not lose an agent's task from its list.
let announcedKept: string[] = [];

export function useTasks(): Tasks {
  const [map, setMap] = useState<TaskMap>({});
  const [loaded, setLoaded] = useState(false);
  const [announced, setAnnouncedState] = useState<string[]>(announcedKept);
  const setAnnounced = (change: (ids: string[]) => string[]) =>
    setAnnouncedState((ids) => (announcedKept = change(ids)));
  const put = (task: ImagenTask) => setMap((m) => ({ ...m, [task.id]: task }));
  const offer = (task: ImagenTask) => setMap((m) => (m[task.id] ? m : { ...m, [task.id]: task }));
  const drop = (id: string) =>
    setMap((m) => {
      const next = { ...m };
      delete next[id];
      return next;
    });
  useEffect(
    () =>
      listen(IMAGEN_TASK, (event) => {
        const payload = event as ImagenTask | ImagenTaskDeleted;
        if ('deleted' in payload) {
          drop(payload.id);
          return;
        }
        setMap((m) => {
          if (!m[payload.id]) setAnnounced((ids) => (ids.includes(payload.id) ? ids : [payload.id, ...ids]));
          return { ...m, [payload.id]: payload };
        });
      }),
    [],
  );
  useEffect(() => {
    let alive = true;
    listTasks(TASKS_LOADED).then(
      (list) => {
        if (!alive) return;
        // What an event already brought is newer than the list.
        setMap((m) => ({ ...Object.fromEntries(list.map((t) => [t.id, t])), ...m }));
        setLoaded(true);
      },
      () => alive && setLoaded(true),
    );
    return () => {
      alive = false;
    };
  }, []);
  return { map, loaded, announced, put, offer, drop };
}
