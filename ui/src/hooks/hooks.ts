import { errorText } from '../bridge';
import { createStore, useStore } from '../state/store';
import { hooksStatus, installHooks, uninstallHooks } from './api';

// Whether the hook set is installed, as the settings page and the terminal area both show it.
// null: not known yet, or the backend could not say.
export interface HooksState {
  installed: boolean | null;
  busy: boolean;
  error: string | null;
  // The terminal area's notice was put aside: not shown again while the page is open.
  noticeDismissed: boolean;
}

const hooksStore = createStore<HooksState>({ installed: null, busy: false, error: null, noticeDismissed: false });

export function useHooks(): HooksState {
  return useStore(hooksStore);
}

export async function refreshHooks(): Promise<void> {
  try {
    hooksStore.set({ ...hooksStore.get(), installed: await hooksStatus() });
  } catch {
    // Without an answer the page claims nothing either way.
    hooksStore.set({ ...hooksStore.get(), installed: null });
  }
}

// The state is read back afterwards, so what is shown is what the file now holds.
async function change(command: () => Promise<unknown>): Promise<void> {
  hooksStore.set({ ...hooksStore.get(), busy: true, error: null });
  let error: string | null = null;
  try {
    await command();
  } catch (e) {
    error = errorText(e);
  }
  await refreshHooks();
  hooksStore.set({ ...hooksStore.get(), busy: false, error });
}

export const installAgentHooks = () => change(installHooks);
export const removeAgentHooks = () => change(uninstallHooks);

export const dismissHooksNotice = () => hooksStore.set({ ...hooksStore.get(), noticeDismissed: true });
