import type { CliEngineInfo, EngineId } from './api';

// What the engine list means for the page: which engines take a pin, and how a pin and agy's
// source are told.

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
