// The settings page's commands: saving the settings, and finding, pinning, testing and updating
// the agent CLIs.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

// The whole record goes, as recordOf builds it; the answer is the whole configuration.
export function updateSettings(settings: Record<string, unknown>): Promise<Config> {
  return invoke<Config>('update_settings', { settings });
}

export type EngineId = 'agy' | 'codex' | 'claude';

export interface CliEngineInfo {
  id: EngineId;
  name: string;
  available: boolean;
  path: string;
  version: string | null;
  detail: string;
}

export interface AgyPathInfo {
  display: string;
  source: string;
}

// Detects and probes all three engines afresh: may take seconds.
export function cliEngines(): Promise<CliEngineInfo[]> {
  return invoke<CliEngineInfo[]>('cli_engines');
}

// A blank path clears the pin.
export function cliSetPath(id: EngineId, path: string): Promise<void> {
  return invoke('cli_set_path', { id, path });
}

export function agyPathInfo(): Promise<AgyPathInfo> {
  return invoke<AgyPathInfo>('agy_path_info');
}

export function agyPathTest(): Promise<string> {
  return invoke<string>('agy_path_test');
}

export function agyUpdate(): Promise<string> {
  return invoke<string>('agy_update');
}

export function agyEnvConflicts(): Promise<string[]> {
  return invoke<string[]>('agy_env_conflicts');
}
