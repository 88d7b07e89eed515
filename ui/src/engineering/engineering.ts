import { useEffect } from 'preact/hooks';
import { listen } from '../bridge';
import { ENGINEERING_STATE } from '../events';
import { createStore, useStore } from '../state/store';
import { engineeringStatus, type EngineeringSnapshot, type EngineeringState } from './api';

// Each tab's engineering record as the backend last described it: asked for once when its panel
// first shows, then kept current by `engineering-state`. Undefined: not known yet; null: the tab
// has no record (its terminal is not running agy, or has ended).
type Snapshots = Record<string, EngineeringSnapshot | null>;

const snapshots = createStore<Snapshots>({});
let listening = false;
const asked = new Set<string>();

function put(tabId: string, snapshot: EngineeringSnapshot | null): void {
  snapshots.set({ ...snapshots.get(), [tabId]: snapshot });
}

function follow(): void {
  if (listening) return;
  listening = true;
  listen(ENGINEERING_STATE, (state) => {
    if (state && typeof state.tabId === 'string') put(state.tabId, state.snapshot ?? null);
  });
}

export function useEngineering(tabId: string): EngineeringSnapshot | null | undefined {
  follow();
  const all = useStore(snapshots);
  useEffect(() => {
    if (asked.has(tabId)) return;
    asked.add(tabId);
    engineeringStatus(tabId).then(
      // An event that came first is newer than this answer.
      (snapshot) => {
        if (!(tabId in snapshots.get())) put(tabId, snapshot);
      },
      () => asked.delete(tabId),
    );
  }, [tabId]);
  return all[tabId];
}
