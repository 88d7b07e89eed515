import { listen } from '../bridge';
import { ACCOUNT_SWITCH_STATE } from '../events';
import { createStore, useStore } from '../state/store';
import { switchStatus, type SwitchSnapshot } from './api';

// The account switch as the page knows it: answers and events may cross on their way, so only a
// snapshot of a higher revision than the one held replaces it.
export const switchSnapshot = createStore<SwitchSnapshot | null>(null);

export function offerSnapshot(next: SwitchSnapshot | null | undefined): void {
  if (!next || typeof next.revision !== 'number') return;
  const held = switchSnapshot.get();
  if (held && held.revision >= next.revision) return;
  switchSnapshot.set(next);
}

export function reloadSnapshot(): Promise<void> {
  return switchStatus().then(offerSnapshot);
}

let following = false;

export function followSwitch(): void {
  if (following) return;
  following = true;
  listen(ACCOUNT_SWITCH_STATE, (payload) => offerSnapshot(payload as unknown as SwitchSnapshot));
}

export function useSwitchSnapshot(): SwitchSnapshot | null {
  followSwitch();
  return useStore(switchSnapshot);
}
