import type { Settings } from '../state/config';

// The settings that a single control edits, grouped as the page shows them. The nested records
// have editors of their own (wrenko, modelPrices) or are shown read-only (tunnel, imagen,
// prototype servers: their own commands change them and update_settings keeps the stored ones).

export type FieldKind = 'switch' | 'port' | 'text' | 'theme' | 'model';

// Subsystems whose settings wait for the subsystem itself: until it is built, its switches would
// do nothing, so the page leaves them out. A subsystem's work adds its name to BUILT_SUBSYSTEMS.
export type Subsystem = 'mobile' | 'mobileRelay' | 'index' | 'promptOptimizer' | 'composer' | 'tunnel' | 'imagen' | 'prototypeServers';

export const BUILT_SUBSYSTEMS: ReadonlySet<Subsystem> = new Set<Subsystem>(['promptOptimizer', 'index', 'mobile', 'composer', 'prototypeServers', 'imagen']);

export const isShown = (subsystem?: Subsystem) => subsystem === undefined || BUILT_SUBSYSTEMS.has(subsystem);

export interface Field {
  key: keyof Settings;
  label: string;
  kind: FieldKind;
  hint?: string;
  subsystem?: Subsystem;
}

export interface FieldGroup {
  title: string;
  fields: Field[];
}

// The gateway's group, under which its status panel sits.
export const MOBILE_GROUP = '移动端';

const ALL_GROUPS: FieldGroup[] = [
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
      { key: 'hookPort', label: 'Hook 端口', kind: 'port', hint: '更改后在下次启动应用时生效，已安装的 Hook 届时随之更新' },
      { key: 'mergeAppSessions', label: '合并 agy 桌面应用的会话', kind: 'switch' },
      { key: 'indexEnabled', label: '代码索引', kind: 'switch', subsystem: 'index' },
      { key: 'promptOptimizerModel', label: '提示词优化模型', kind: 'model', hint: '留空则由 agy 自选', subsystem: 'promptOptimizer' },
    ],
  },
  {
    title: '输入框',
    fields: [
      { key: 'sendShortcut', label: '发送快捷键', kind: 'text', subsystem: 'composer' },
      {
        key: 'queueShortcut',
        label: '加入队列快捷键',
        kind: 'text',
        hint: 'Mod 在 macOS 上是 Command，在其他系统上是 Ctrl',
        subsystem: 'composer',
      },
    ],
  },
  {
    title: MOBILE_GROUP,
    fields: [
      { key: 'mobileEnabled', label: '手机网关', kind: 'switch', subsystem: 'mobile' },
      { key: 'mobileFsEnabled', label: '允许手机管理项目文件', kind: 'switch', subsystem: 'mobile' },
      { key: 'mobilePort', label: '手机网关端口', kind: 'port', hint: '网关下次启动时生效', subsystem: 'mobile' },
      { key: 'mobileRelayEnabled', label: '中继模式', kind: 'switch', subsystem: 'mobileRelay' },
      { key: 'mobileRelayUrl', label: '中继服务器地址', kind: 'text', subsystem: 'mobileRelay' },
    ],
  },
];

// The groups as the page shows them: the fields of subsystems not built left out, and a group
// left with none left out whole.
export const FIELD_GROUPS: FieldGroup[] = ALL_GROUPS.map((g) => ({
  ...g,
  fields: g.fields.filter((f) => isShown(f.subsystem)),
})).filter((g) => g.fields.length > 0);

// What the page checks before a save (the ones left out keep their stored values).
export const PORT_FIELDS: Field[] = FIELD_GROUPS.flatMap((g) => g.fields.filter((f) => f.kind === 'port'));

// The price table's number columns.
export const PRICE_COLUMNS = [
  { key: 'inputPerMillion', label: '输入' },
  { key: 'outputPerMillion', label: '输出' },
  { key: 'cacheReadPerMillion', label: '缓存读取' },
] as const;

export const THEMES: { value: string; label: string }[] = [
  { value: 'system', label: '跟随系统' },
  { value: 'light', label: '浅色' },
  { value: 'dark', label: '深色' },
];

// Members that update_settings never takes from its argument.
export const KEPT_BY_BACKEND = ['tunnelEnabled', 'tunnelSecret', 'tunnelMappings', 'imagen', 'prototypeServers'] as const;
