import type { Settings } from '../state/config';

// The settings that a single control edits, grouped as the page shows them. The nested records
// have editors of their own (wrenko, modelPrices) or are shown read-only (tunnel, imagen,
// prototype servers: their own commands change them and update_settings keeps the stored ones).

export type FieldKind = 'switch' | 'port' | 'text' | 'theme';

export interface Field {
  key: keyof Settings;
  label: string;
  kind: FieldKind;
  hint?: string;
}

export interface FieldGroup {
  title: string;
  fields: Field[];
}

export const FIELD_GROUPS: FieldGroup[] = [
  {
    title: '外观与窗口',
    fields: [
      { key: 'theme', label: '主题', kind: 'theme' },
      { key: 'closeToTray', label: '关闭窗口时隐藏到托盘', kind: 'switch' },
      { key: 'preventIdleSleep', label: '任务运行时阻止系统休眠', kind: 'switch' },
    ],
  },
  {
    title: '通知',
    fields: [
      { key: 'notifyOnAttention', label: '会话等待处理时通知', kind: 'switch' },
      { key: 'notifyOnDone', label: '智能体回合结束时通知', kind: 'switch' },
      { key: 'notifyOnError', label: '运行出错时通知', kind: 'switch' },
    ],
  },
  {
    title: '智能体',
    fields: [
      { key: 'agyPath', label: 'agy 可执行文件', kind: 'text', hint: '留空则自动查找' },
      { key: 'hookPort', label: 'Hook 端口', kind: 'port', hint: '重启应用并重新安装 Hook 后生效' },
      { key: 'mergeAppSessions', label: '合并 agy 桌面应用的会话', kind: 'switch' },
      { key: 'indexEnabled', label: '代码索引', kind: 'switch' },
      { key: 'promptOptimizerModel', label: '提示词优化模型', kind: 'text' },
    ],
  },
  {
    title: '输入框',
    fields: [
      { key: 'sendShortcut', label: '发送快捷键', kind: 'text' },
      {
        key: 'queueShortcut',
        label: '加入队列快捷键',
        kind: 'text',
        hint: 'Mod 在 macOS 上是 Command，在其他系统上是 Ctrl',
      },
    ],
  },
  {
    title: '手机',
    fields: [
      { key: 'mobileEnabled', label: '手机网关', kind: 'switch' },
      { key: 'mobileFsEnabled', label: '允许手机管理项目文件', kind: 'switch' },
      { key: 'mobilePort', label: '手机网关端口', kind: 'port', hint: '网关下次启动时生效' },
      { key: 'mobileRelayEnabled', label: '中继模式', kind: 'switch' },
      { key: 'mobileRelayUrl', label: '中继服务器地址', kind: 'text' },
    ],
  },
];

export const THEMES: { value: string; label: string }[] = [
  { value: 'system', label: '跟随系统' },
  { value: 'light', label: '浅色' },
  { value: 'dark', label: '深色' },
];

// Members that update_settings never takes from its argument.
export const KEPT_BY_BACKEND = ['tunnelEnabled', 'tunnelSecret', 'tunnelMappings', 'imagen', 'prototypeServers'] as const;
