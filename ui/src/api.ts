// The window frame's own commands: the configuration it starts from, and the answer to a quit.
import { invoke } from './bridge';
import type { Config } from './state/config';

export const getConfig = () => invoke<Config>('get_config');

// The start's configuration is asked for before anything else, so that the backend answers it
// first; the frame then takes that answer instead of asking again.
// index.html sends that call before this code has loaded, where the bridge is there.
declare global {
  interface Window {
    __QUELT_EARLY_CONFIG__?: Promise<Config>;
  }
}
function takeEarlyConfig(): Promise<Config> | undefined {
  const early = window.__QUELT_EARLY_CONFIG__;
  window.__QUELT_EARLY_CONFIG__ = undefined;
  return early;
}
let startupConfig: Promise<Config> | null = null;
export function requestStartupConfig(): Promise<Config> {
  return (startupConfig ??= takeEarlyConfig() ?? getConfig());
}
export function takeStartupConfig(): Promise<Config> {
  const first = startupConfig;
  startupConfig = null;
  return first ?? getConfig();
}
export const quitReady = (attemptId: number) => invoke<null>('quit_ready', { attemptId });
