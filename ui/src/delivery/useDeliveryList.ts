import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { DELIVERY_CHANGED, type EventPayloads } from '../events';
import { useReloadOn } from '../lib/useReloadOn';

// Stage changes inside a run send no event: while something is active the list is read again this often.
const ACTIVE_POLL_MS = 1500;

// A delivery list as it stands (tasks, or groups): read when `key` changes, on `delivery-changed`
// (when `when` lets it through) and, while `active` holds for it, every ACTIVE_POLL_MS. Only the
// latest read is kept; a failed one leaves the last list beside its error.
export function useDeliveryList<T>(
  read: () => Promise<T[]>,
  key: string,
  active: (items: T[]) => boolean,
  when?: (payload: EventPayloads[typeof DELIVERY_CHANGED]) => boolean,
) {
  const [items, setItems] = useState<T[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loads = useRef(0);

  const reload = useCallback(() => {
    const run = ++loads.current;
    read().then(
      (value) => {
        if (run !== loads.current) return;
        setItems(value);
        setLoadError(null);
      },
      (e) => run === loads.current && setLoadError(errorText(e)),
    );
  }, [key]);

  useEffect(() => {
    reload();
    return () => {
      loads.current++;
    };
  }, [reload]);
  useReloadOn(DELIVERY_CHANGED, () => reload(), when);

  const anyActive = items !== null && active(items);
  useEffect(() => {
    if (!anyActive) return;
    const timer = setInterval(reload, ACTIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [anyActive, reload]);

  return { items, loadError, reload };
}
