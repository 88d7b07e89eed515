import { invoke } from '../bridge';

// The backend's engine commands, as the settings page uses them.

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

// Only these two can be pinned; agy follows the agyPath setting.
export const PINNABLE: readonly EngineId[] = ['codex', 'claude'];

export type Pin = { state: 'none' } | { state: 'pinned'; path: string } | { state: 'invalid'; path: string };

// The engine list carries no pin of its own; its detail names one. A usable pin is the probed
// path under the label "手动指定"; a pin the resolution refused is quoted in its message.
export function pinOf(engine: CliEngineInfo): Pin {
  if (engine.detail.startsWith('手动指定，')) return { state: 'pinned', path: engine.path };
  const refused = `手动配置的 ${engine.id} 路径无效或不可执行：`;
  if (engine.detail.startsWith(refused)) return { state: 'invalid', path: engine.detail.slice(refused.length) };
  return { state: 'none' };
}

const AGY_SOURCES: Record<string, string> = {
  manual: '手动指定',
  path: '系统 PATH',
  known: '默认安装位置',
  fallback: '未找到，将按命令名 agy 启动',
  'manual-invalid': '手动路径无效，已改用自动检测的位置',
};

export function agySourceLabel(source: string): string {
  return AGY_SOURCES[source] ?? source;
}
