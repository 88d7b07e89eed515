import { autoDeliveryList } from './api';
import { isActiveStage } from './tasks';
import { useDeliveryList } from './useDeliveryList';

// A project's automatic tasks as they stand; group notices and dispatches change none of them.
export function useTaskList(project: string) {
  const { items: tasks, loadError, reload } = useDeliveryList(
    () => autoDeliveryList(project),
    project,
    (list) => list.some((t) => isActiveStage(t.stage)),
    (payload) => !(typeof payload?.id === 'string' && payload.id.startsWith('group')),
  );
  return { tasks, loadError, reload };
}
