import { useEffect, useRef } from 'preact/hooks';
import { listen } from '../bridge';
import type { EventName, EventPayloads } from '../events';

// Calls `load` each time the event arrives (when `when` lets the payload through), from mounting
// to unmounting. The latest `load` and `when` of the component are the ones called, so the
// subscription stays the same across renders.
export function useReloadOn<E extends EventName>(
  event: E,
  load: (payload: EventPayloads[E]) => void,
  when?: (payload: EventPayloads[E]) => boolean,
): void {
  const latest = useRef({ load, when });
  latest.current = { load, when };
  useEffect(
    () =>
      listen(event, (payload) => {
        const { load, when } = latest.current;
        if (!when || when(payload)) load(payload);
      }),
    [event],
  );
}
