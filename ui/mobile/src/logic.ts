// The page's rules that need no browser: reconnect timing, quota tiers, the stale-snapshot test,
// the review prompt, history text, the tunnel prefix rule, paths and formats. Node's test runner
// checks them directly, so nothing here touches the DOM.

export function reconnectDelay(attempt: number): number {
  return Math.min(15000, Math.round(600 * Math.pow(1.6, Math.min(attempt, 6))));
}

// ---- Quota ----------------------------------------------------------------------------------

export { tierLabel } from '../../src/status/tier_labels';

export interface QuotaTier {
  name: string;
  utilization: number;
  resetsAt?: string | null;
}

const TIER_RANK: Record<string, number> = {
  'gemini-5h': 0,
  'gemini-five-hour': 0,
  'gemini-weekly': 1,
  '3p-5h': 2,
  'claude-5h': 2,
  'claude-five-hour': 2,
  '3p-weekly': 3,
  'claude-weekly': 3,
  five_hour: 4,
  seven_day: 5,
};

export function tierRank(name: string): number {
  return Object.prototype.hasOwnProperty.call(TIER_RANK, name) ? TIER_RANK[name] : 99;
}

// The card shows at most four tiers, by rank and then by name.
export function cardTiers<T extends QuotaTier>(tiers: T[]): T[] {
  return [...tiers]
    .sort((a, b) => tierRank(a.name) - tierRank(b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .slice(0, 4);
}

export type QuotaLevel = 'low' | 'mid' | 'high';

export function quotaLevel(percent: number): QuotaLevel {
  if (percent >= 85) return 'high';
  if (percent >= 60) return 'mid';
  return 'low';
}

// The bar's fill; the figure beside it takes its level's text colour of the theme (style.css).
export function quotaColor(percent: number): string {
  return { high: '#f6685e', mid: '#e0a33e', low: '#5899d6' }[quotaLevel(percent)];
}

export function quotaBar(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.max(0, Math.min(100, percent));
}

export function resetLabel(resetsAt: string | null | undefined): string {
  if (!resetsAt) return '未开始计时';
  const at = new Date(resetsAt);
  if (Number.isNaN(at.getTime()) || at.getFullYear() < 2020) return '未开始计时';
  return `${monthDayTime(at)} 重置`;
}

export function quotaStatusText(status: string): string {
  switch (status) {
    case 'no_credentials':
      return '打开任意 agy 会话后同步配额';
    case 'expired':
      return '凭据过期，请在电脑端重新登录';
    case 'error':
      return '额度查询失败';
    default:
      return '额度不可用';
  }
}

// ---- Engineering label ----------------------------------------------------------------------

export interface EngineeringState {
  mode: string;
  approved: boolean;
  hookSeen: boolean;
  writeDenied: boolean;
  verification: string;
  review: string;
}

const CHECK_STATE: Record<string, string> = {
  pending: '待执行',
  running: '进行中',
  passed: '通过',
  completed: '已交付',
  failed: '失败',
  stale: '已过期',
  canceled: '已取消',
};

export function checkStateText(state: string): string {
  return Object.prototype.hasOwnProperty.call(CHECK_STATE, state) ? CHECK_STATE[state] : '待执行';
}

export function engineeringLabel(e: EngineeringState | undefined | null): string {
  if (!e) return '';
  const parts = [e.mode, e.approved ? '已审批' : '待审批'];
  if (!e.hookSeen) parts.push('未收到 Hook');
  if (e.writeDenied) parts.push('写入已拦截');
  parts.push('验收 ' + checkStateText(e.verification), '评审 ' + checkStateText(e.review));
  return parts.join(' · ');
}

// ---- Snapshots ------------------------------------------------------------------------------

const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[P^_][^\x1b]*\x1b\\|\x1b[()*+][0-~]|\x1b[@-~]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, '').replace(/[\r\x07]/g, '');
}

// A snapshot serialised at the desktop's wider size would wrap badly here: among the last 60
// lines of its last 12,000 characters, one is longer than our columns + 4.
export function isStaleSnapshot(data: string, cols: number): boolean {
  const lines = data.slice(-12000).split('\n').slice(-60);
  return lines.some((line) => [...stripEscapes(line)].length > cols + 4);
}

// What clears the screen and modes before a replay or a snapshot is written.
export const RESET_PREFIX = '\x1b[?1049l\x1b[?6l\x1b[0m\x1b[r\x1b[2J\x1b[H';

// ---- Review prompt --------------------------------------------------------------------------

export interface Annotation {
  file: string;
  lineKind: string; // "add", "del" or "context"
  lineNo: number;
  code: string;
  comment: string;
}

export function annotationLineText(a: Pick<Annotation, 'lineKind' | 'lineNo'>): string {
  if (a.lineKind === 'add') return `第 ${a.lineNo} 行（新增）`;
  if (a.lineKind === 'del') return `删除的行（原第 ${a.lineNo} 行）`;
  return `第 ${a.lineNo} 行（上下文）`;
}

export function reviewPrompt(annotations: Annotation[]): string {
  const items = annotations.map(
    (a, i) =>
      `${i + 1}. 文件「${a.file}」${annotationLineText(a)}：\n   ${a.code.trim()}\n   评审意见：${a.comment}`,
  );
  return (
    '我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：\n\n' +
    items.join('\n\n')
  );
}

// Annotations are told apart by file, line number and line kind.
export function sameAnnotationLine(a: Omit<Annotation, 'code' | 'comment'>, b: Omit<Annotation, 'code' | 'comment'>): boolean {
  return a.file === b.file && a.lineNo === b.lineNo && a.lineKind === b.lineKind;
}

// ---- History --------------------------------------------------------------------------------

export interface HistoryRow {
  role: string;
  text: string;
}

const NOISE_PREFIXES = ['<CONTEXT_SUMMARY>', '<SYSTEM_MESSAGE>', 'The following is a <SYSTEM_MESSAGE>'];

export function isShownHistoryRow(row: HistoryRow): boolean {
  const text = row.text ?? '';
  if (text.trim() === '') return false;
  if (row.role === 'assistant' && /^Created At: \d{4}-\d{2}-\d{2}/.test(text)) return false;
  return !NOISE_PREFIXES.some((p) => text.startsWith(p));
}

export function historyRoleLabel(role: string): string {
  if (role === 'user') return '你';
  if (role === 'assistant') return 'Antigravity';
  return '工具';
}

const DIM = '\x1b[90m';
const PLAIN = '\x1b[0m';
const INJECT_ROWS = 40;
const INJECT_CHARS = 300;

// The earlier conversation written above the snapshot of a freshly attached tab.
export function historyInjectText(rows: HistoryRow[]): string {
  const kept = rows
    .filter((r) => (r.role === 'user' || r.role === 'assistant') && isShownHistoryRow(r))
    .slice(-INJECT_ROWS);
  if (kept.length === 0) return '';
  let out = `${DIM}┄┄ 早前对话记录（完整版见顶栏「历史」）┄┄${PLAIN}\r\n\r\n`;
  for (const row of kept) {
    const chars = [...row.text.replace(/\s+/g, ' ').trim()];
    const text = chars.length > INJECT_CHARS ? chars.slice(0, INJECT_CHARS).join('') + ' …' : chars.join('');
    out += `${DIM}【${historyRoleLabel(row.role)}】${PLAIN}${text}\r\n\r\n`;
  }
  return out + `${DIM}┄┄ 以下为终端实时画面 ┄┄${PLAIN}\r\n`;
}

// ---- Tunnels --------------------------------------------------------------------------------

export function normalizePrefix(raw: string): string {
  return raw.trim().toLowerCase();
}

export function isValidPrefix(prefix: string): boolean {
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(prefix);
}

export function isValidPort(raw: string): boolean {
  if (!/^\d{1,5}$/.test(raw.trim())) return false;
  const port = Number(raw.trim());
  return port >= 1 && port <= 65535;
}

export function tunnelPublicUrl(prefix: string, baseDomain: string): string {
  return `https://${prefix || '前缀'}.${baseDomain || '你的域名'}/`;
}

// ---- Paths ----------------------------------------------------------------------------------

function separatorOf(path: string): string {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

export function joinPath(dir: string, name: string): string {
  const sep = separatorOf(dir);
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

function trimEnd(path: string): string {
  let p = path;
  while (p.length > 1 && (p.endsWith('/') || p.endsWith('\\')) && !/^[A-Za-z]:\\$/.test(p)) p = p.slice(0, -1);
  return p;
}

// The folder holding `path`; null at a root, whose parent is the roots list.
export function parentPath(path: string, roots: string[] = []): string | null {
  const p = trimEnd(path);
  if (p === '/' || /^[A-Za-z]:\\?$/.test(p) || roots.some((r) => trimEnd(r) === p)) return null;
  const sep = separatorOf(p);
  const at = p.lastIndexOf(sep);
  if (at < 0) return null;
  if (at === 0) return sep;
  const parent = p.slice(0, at);
  return /^[A-Za-z]:$/.test(parent) ? parent + '\\' : parent;
}

export function baseName(path: string): string {
  const p = trimEnd(path);
  const at = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return at < 0 ? p : p.slice(at + 1);
}

// The breadcrumb under "此电脑": one step per segment, each with the path it leads to.
export function pathCrumbs(path: string): { label: string; path: string }[] {
  const p = trimEnd(path);
  const sep = separatorOf(p);
  const crumbs: { label: string; path: string }[] = [];
  let at = '';
  if (p.startsWith('/')) {
    crumbs.push({ label: '/', path: '/' });
    at = '/';
  }
  for (const part of p.split(sep).filter(Boolean)) {
    at = at === '' ? (sep === '\\' ? part + '\\' : part) : joinPath(at, part);
    crumbs.push({ label: part, path: at });
  }
  return crumbs;
}

// How a referenced path is typed into the prompt: relative inside the root, "/" separators.
export function referencePath(path: string, root: string): string {
  const r = trimEnd(root);
  const p = trimEnd(path);
  if (r && p === r) return '.';
  const sep = separatorOf(r || p);
  if (r && p.startsWith(r.endsWith(sep) ? r : r + sep)) {
    return p.slice(r.endsWith(sep) ? r.length : r.length + 1).split(sep).join('/');
  }
  return p;
}

export function referenceText(path: string, root: string): string {
  return `"${referencePath(path, root)}" `;
}

export const NOISE_FOLDERS = new Set(['.git', 'node_modules', 'target', 'dist', 'build', 'out', '.next', '.cache']);

export function isNoiseFolder(name: string, isDir: boolean): boolean {
  return isDir && NOISE_FOLDERS.has(name.toLowerCase());
}

// ---- Formats --------------------------------------------------------------------------------

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

const two = (n: number) => String(n).padStart(2, '0');

function monthDayTime(at: Date): string {
  return `${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function formatTime(ms: number): string {
  if (!ms) return '';
  return monthDayTime(new Date(ms));
}

export function formatClock(ms: number): string {
  const at = new Date(ms);
  return `${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function queueSendAt(minutes: number, now: number): number | undefined {
  return minutes > 0 ? now + minutes * 60_000 : undefined;
}

export function downloadProgress(name: string, got: number, size: number | null): string {
  if (size === null) return `下载 ${name}：${formatSize(got)}…`;
  const percent = size > 0 ? Math.min(99, Math.floor((got * 100) / size)) : 99;
  return `下载 ${name}：${formatSize(got)} / ${formatSize(size)}（${percent}%）`;
}

// ---- Connections ----------------------------------------------------------------------------

// The relay's WebSocket base: web schemes become WebSocket ones, a bare host gets the secure one,
// and only scheme, host and port remain. null for what is no URL.
export function relayBaseUrl(addr: string, page: { protocol: string; host: string }): string | null {
  let text = addr.trim();
  if (!text) return `${page.protocol === 'https:' ? 'wss' : 'ws'}://${page.host}/`;
  if (/^https:\/\//i.test(text)) text = 'wss://' + text.slice(8);
  else if (/^http:\/\//i.test(text)) text = 'ws://' + text.slice(7);
  else if (!/^wss?:\/\//i.test(text)) text = 'wss://' + text;
  try {
    const url = new URL(text);
    if (!url.host) return null;
    return `${url.protocol}//${url.host}/`;
  } catch {
    return null;
  }
}

export function isFatalAuthMessage(message: string): boolean {
  return ['鉴权失败', '未鉴权', '令牌不匹配'].some((m) => message.includes(m));
}

// ---- File viewer ----------------------------------------------------------------------------

const LANGUAGES: Record<string, string> = {
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
  ts: 'typescript', tsx: 'typescript', py: 'python', rs: 'rust', go: 'go', java: 'java',
  c: 'c', h: 'c', cpp: 'cpp', cc: 'cpp', hpp: 'cpp', cs: 'csharp', php: 'php', rb: 'ruby',
  sh: 'bash', bash: 'bash', zsh: 'bash', json: 'json', yml: 'yaml', yaml: 'yaml',
  toml: 'ini', ini: 'ini', xml: 'xml', html: 'xml', vue: 'xml', css: 'css', scss: 'scss',
  less: 'less', sql: 'sql', kt: 'kotlin', kts: 'kotlin', swift: 'swift', dart: 'dart',
  lua: 'lua', md: 'markdown',
};

export function languageOf(path: string): string | null {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  const ext = name.slice(dot + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(LANGUAGES, ext) ? LANGUAGES[ext] : null;
}

// Only the frame's image kinds become a picture, and only as a data: URL.
export function imageDataUrl(mime: string, base64: string): string | null {
  const type = mime || 'image/png';
  if (!/^image\/(png|jpeg|gif|webp|svg\+xml|bmp|x-icon)$/.test(type)) return null;
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(base64)) return null;
  return `data:${type};base64,${base64}`;
}

// ---- Bytes ----------------------------------------------------------------------------------

export function utf8ToBase64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 0x8000)));
  }
  return btoa(binary);
}

const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function base64ToBytes(text: string): Uint8Array {
  // The browser's own decoder, where it has one, is several times faster on a large tail.
  if (nativeFromBase64) return nativeFromBase64(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
