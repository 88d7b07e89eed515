// Tools around a mirrored session and the list: quick commands and phrases, pictures, the prompt
// queue, the diff review, history, the optimiser, tunnels and the window list.
import { append, ask, button, byId, clear, copyText, el, say, toast } from './dom';
import {
  annotationLineText, baseName, bytesToBase64, formatClock, historyInjectText, historyRoleLabel, isShownHistoryRow,
  isValidPort, isValidPrefix, normalizePrefix, queueSendAt, reviewPrompt, sameAnnotationLine, tunnelPublicUrl,
  type Annotation, type HistoryRow,
} from './logic';
import { S, attached, load, on, send, store } from './state';
import type { DiffFile, GitDiffResult, RemoteWindow, TunnelMapping, TunnelStatusFrame } from './frames';
import { sendInput, term } from './term';
import { closeOverlay, needTab, openOverlay, overlayOpen, showView, termInput } from './shell';
import { openReferences } from './files';

// ---- Quick commands and phrases -------------------------------------------------------------

const SLASH: [string, string][] = [
  ['计划模式', '/plan'], ['需求访谈', '/grill-me'], ['压缩上下文', '/compact'], ['查看 Diff', '/diff'],
  ['回滚会话', '/rewind'], ['产物评审', '/artifact'], ['代理面板', '/agents'], ['后台任务', '/tasks'],
  ['推理力度', '/effort'], ['查看配额', '/usage'],
];

interface Phrase {
  label?: string;
  text: string;
  direct: boolean;
}

function phrases(): Phrase[] {
  const list = load<unknown>('quelt-mobile-snippets', []);
  return Array.isArray(list) ? (list.filter((p) => p && typeof p.text === 'string') as Phrase[]) : [];
}

// Text first, then Enter on its own, as the CLI's prompt wants for slash commands.
function sendLine(text: string): void {
  sendInput(text);
  const tab = S.attachedTab;
  window.setTimeout(() => tab === S.attachedTab && sendInput('\r'), 80);
}

function fillInput(text: string): void {
  const input = termInput();
  input.value = input.value ? `${input.value} ${text}` : text;
}

let quickModels: HTMLElement | null = null;

export function openQuick(): void {
  if (!needTab()) return;
  send({ type: 'listModels' });
  const body = openOverlay('modal', '快捷指令与参数', [], () => (quickModels = null));
  const phraseBox = el('div', { class: 'phrases' });
  const drawPhrases = () => {
    const list = phrases();
    clear(phraseBox, ...list.map((p, i) =>
      el('div', { class: 'row' },
        el('div', { class: 'row-main', onclick: () => usePhrase(p) }, el('div', { class: 'row-title' }, p.label || p.text),
          el('div', { class: 'sub' }, p.text)),
        button('填入', () => (fillInput(p.text), closeOverlay('modal'))),
        button('删', () => (store('quelt-mobile-snippets', list.filter((_, j) => j !== i)), drawPhrases())),
      )));
  };
  const usePhrase = (p: Phrase) => {
    if (p.direct) {
      sendLine(p.text);
      toast('已发送短语');
    } else fillInput(p.text);
    closeOverlay('modal');
  };
  const label = el('input', { placeholder: '短语名称（可选，如：查编译错误）' });
  const text = el('textarea', { placeholder: '短语内容', rows: 2 });
  const direct = el('input', { type: 'checkbox' });
  quickModels = el('div', { class: 'models' });
  drawQuickModels();
  drawPhrases();
  append(
    body,
    el('div', { class: 'actions-row' }, button('发图片', pickImage), button('引用目录', () => (closeOverlay('modal'), openReferences()))),
    el('h3', {}, 'Antigravity 快捷斜杠指令'),
    el('div', { class: 'grid' }, ...SLASH.map(([name, cmd]) =>
      button(`${name} ${cmd}`, () => (sendLine(cmd), closeOverlay('modal')), 'btn slash'))),
    el('h3', {}, '自定义短语'),
    phraseBox,
    el('div', { class: 'form' }, label, text, el('label', { class: 'check' }, direct, '点击短语直接发送（否则填入输入框）'),
      button('添加短语', () => {
        if (!text.value.trim()) return say('请填写短语内容');
        store('quelt-mobile-snippets', [...phrases(), { label: label.value.trim() || undefined, text: text.value, direct: direct.checked }]);
        label.value = text.value = '';
        direct.checked = false;
        drawPhrases();
      })),
    el('h3', {}, '切换模型（agy models）'),
    quickModels,
  );
}

function drawQuickModels(): void {
  if (!quickModels) return;
  const current = attached()?.model ?? '';
  const pick = (cmd: string, toastText?: string) => () => {
    sendLine(cmd);
    if (toastText) toast(toastText);
    closeOverlay('modal');
  };
  const rows: (HTMLElement | string)[] = [];
  if (!S.models) rows.push(el('div', { class: 'empty' }, '加载中…'));
  else {
    if (S.models.error) rows.push(el('div', { class: 'sub' }, '清单获取失败，可用下面的选择器：' + S.models.error));
    for (const m of S.models.models) {
      rows.push(el('div', { class: 'row', onclick: pick('/model ' + m.id, '已切换模型：' + (m.displayName || m.id)) },
        el('div', { class: 'row-main' }, (m.displayName || m.id) + (m.id === current || m.displayName === current ? '（当前）' : ''))));
    }
  }
  rows.push(el('div', { class: 'row', onclick: pick('/model') }, '模型选择面板 (/model)…'));
  clear(quickModels, ...rows);
}

export function modelsChanged(): void {
  drawQuickModels();
}

// ---- Pictures -------------------------------------------------------------------------------

function pickImage(): void {
  if (!needTab()) return;
  const input = el('input', { type: 'file', accept: 'image/*' });
  input.addEventListener('change', () => {
    const file = input.files?.[0];
    if (file) void sendImage(file);
  });
  input.click();
}

export async function sendImage(file: File): Promise<void> {
  const tabId = S.attachedTab;
  if (!tabId) return;
  try {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, 1600 / Math.max(bitmap.width, bitmap.height));
    const canvas = el('canvas', { width: Math.round(bitmap.width * scale), height: Math.round(bitmap.height * scale) });
    canvas.getContext('2d')!.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok, 'image/jpeg', 0.85));
    if (!blob) throw new Error('encode');
    const data = bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
    send({ type: 'image', tabId, name: file.name || 'image.jpg', data });
    closeOverlay('modal');
    toast('图片已发到会话输入行，补一句说明再回车');
  } catch {
    say('图片读取失败');
  }
}

// ---- Prompt queue ---------------------------------------------------------------------------

let queueList: HTMLElement | null = null;
let queueTitle: HTMLElement | null = null;

export function openQueue(): void {
  if (!needTab()) return;
  const tabId = S.attachedTab!;
  const body = openOverlay('modal', '待发队列', [], () => (queueList = queueTitle = null));
  queueTitle = byId('modal').querySelector('h2');
  queueList = el('div', { class: 'queue-items' });
  let minutes = 0;
  const chips = el('div', { class: 'chips' });
  const drawChips = () =>
    clear(chips, ...([['就绪即发', 0], ['+10分钟', 10], ['+30分钟', 30], ['+1小时', 60]] as [string, number][]).map(([label, m]) =>
      el('button', { type: 'button', class: 'chip' + (minutes === m ? ' on' : ''), onclick: () => ((minutes = m), drawChips()) }, label)));
  drawChips();
  const text = el('textarea', { id: 'queueText', rows: 3, placeholder: '输入要在当前会话完成后继续执行的任务…' });
  append(
    body,
    el('div', { class: 'sub' }, '与电脑端 QueueDrawer 实时同步；会话就绪后自动逐条投喂'),
    queueList,
    el('div', { class: 'actions-row' },
      button('立即发首条', () => (send({ type: 'queueSendNow', tabId }), toast('已触发发送首条'))),
      button('清空队列', () => ask('清空该会话的全部待发条目？') && send({ type: 'queueClear', tabId }))),
    text,
    chips,
    button('加入队列', () => {
      if (!text.value.trim()) return say('请输入提示内容');
      const sendAt = queueSendAt(minutes, Date.now());
      send({ type: 'queueAdd', tabId, text: text.value, ...(sendAt ? { sendAt } : {}) });
      text.value = '';
      toast('已加入待发队列');
    }, 'btn primary'),
  );
  queuesChanged();
  text.focus();
}

// Only the list part is redrawn, so the text being typed keeps its content and the keyboard.
export function queuesChanged(): void {
  if (!queueList || !S.attachedTab) return;
  const tabId = S.attachedTab;
  const items = S.queuesMap[tabId] ?? [];
  if (queueTitle) queueTitle.textContent = `待发队列（${items.length}）`;
  clear(queueList, ...(items.length ? items.map((item, index) =>
    el('div', { class: 'row' },
      el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, `${index + 1}. ${item.text}`),
        el('div', { class: 'sub' }, item.sendAt ? `${formatClock(item.sendAt)} 后发送` : '就绪即发')),
      button('删', () => send({ type: 'queueRemove', tabId, index })))) : [el('div', { class: 'empty' }, '当前队列为空')]));
}

// ---- Diff review ----------------------------------------------------------------------------

let diffCounter = 0;
let diffActiveReq = '';
let diffResult: Partial<GitDiffResult> | null = null;
let diffError = '';
let diffFileIdx = 0;
let diffAnnos: Annotation[] = [];
let diffEditing: { file: string; lineKind: string; lineNo: number } | null = null;

export function openDiff(): void {
  if (!needTab()) return;
  const tab = attached()!;
  const title = '改动评审' + (tab.worktreeBranch ? ` · wt:${tab.worktreeBranch}` : '');
  openOverlay('diffview', title, [button('刷新', requestDiff)]);
  requestDiff();
}

function requestDiff(): void {
  const tab = attached();
  if (!tab) return;
  diffActiveReq = `diff-${++diffCounter}`;
  diffResult = null;
  diffError = '';
  diffFileIdx = 0;
  drawDiff();
  send({ type: 'gitDiff', tabId: tab.tabId, projectPath: tab.worktreePath || tab.projectPath, reqId: diffActiveReq });
}

on('gitDiff', (f) => {
  if (f.reqId !== diffActiveReq) return;
  if (!f.result || typeof f.result !== 'object') {
    diffError = '响应为空';
    diffResult = { files: [] };
  } else {
    diffResult = f.result;
    diffError = typeof f.result.error === 'string' && f.result.error ? f.result.error : '';
  }
  if (overlayOpen('diffview')) drawDiff();
});

function diffBody(): HTMLElement | null {
  return byId('diffview').querySelector('.panel-body');
}

function drawDiff(): void {
  const body = diffBody();
  if (!body) return;
  const keep = body.querySelector('.diff-lines')?.scrollTop ?? 0;
  if (!diffResult) return clear(body, el('div', { class: 'empty' }, '正在读取 git diff…'));
  if (diffError) return clear(body, el('div', { class: 'empty' }, '读取失败：' + diffError));
  if (diffResult.isGitRepo === false) return clear(body, el('div', { class: 'empty' }, '当前目录不是 Git 仓库'));
  const filesList: DiffFile[] = Array.isArray(diffResult.files) ? diffResult.files : [];
  if (!filesList.length) return clear(body, el('div', { class: 'empty' }, '工作区干净，没有未提交改动'));
  diffFileIdx = Math.min(diffFileIdx, filesList.length - 1);
  const file = filesList[diffFileIdx];
  const tabs = el('div', { class: 'file-tabs' }, ...filesList.map((f, i) => {
    const n = diffAnnos.filter((a) => a.file === f.path).length;
    return el('button', { type: 'button', class: 'chip' + (i === diffFileIdx ? ' on' : ''), onclick: () => ((diffFileIdx = i), drawDiff()) },
      `${baseName(String(f.path))} +${f.added ?? 0} -${f.deleted ?? 0}${n ? ` [${n}]` : ''}`);
  }));
  const lines = el('div', { class: 'diff-lines' });
  if (file.isBinary) append(lines, el('div', { class: 'empty' }, '二进制文件不展示文本 diff'));
  for (const hunk of Array.isArray(file.hunks) ? file.hunks : []) {
    append(lines, el('div', { class: 'hunk' }, String(hunk.header ?? '')));
    for (const line of Array.isArray(hunk.lines) ? hunk.lines : []) {
      const kind = line.kind === 'add' || line.kind === 'del' ? line.kind : 'context';
      const lineNo = Number(kind === 'del' ? line.oldLine : line.newLine) || 0;
      const at = { file: String(file.path), lineKind: kind, lineNo };
      const sign = kind === 'add' ? '+' : kind === 'del' ? '-' : ' ';
      append(lines, el('div', { class: `dl ${kind}`, onclick: () => ((diffEditing = at), drawDiff()) },
        el('span', { class: 'ln' }, String(lineNo || '')), el('span', { class: 'sg' }, sign), el('span', { class: 'code' }, String(line.content ?? ''))));
      const anno = diffAnnos.find((a) => sameAnnotationLine(a, at));
      if (diffEditing && sameAnnotationLine(diffEditing, at)) {
        const area = el('textarea', { class: 'anno-edit', rows: 2, placeholder: '输入对这一行的评审意见…', value: anno?.comment ?? '' });
        append(lines, el('div', { class: 'anno-box' }, area,
          button('取消', () => ((diffEditing = null), drawDiff())),
          button('保存批注', () => {
            diffAnnos = diffAnnos.filter((a) => !sameAnnotationLine(a, at));
            if (area.value.trim()) diffAnnos.push({ ...at, code: String(line.content ?? ''), comment: area.value.trim() });
            diffEditing = null;
            drawDiff();
          }, 'btn primary')));
        window.setTimeout(() => area.focus(), 0);
      } else if (anno) {
        append(lines, el('div', { class: 'anno' }, el('span', {}, `${annotationLineText(anno)}：${anno.comment}`),
          button('删', () => ((diffAnnos = diffAnnos.filter((a) => a !== anno)), drawDiff()))));
      }
    }
  }
  const n = diffAnnos.length;
  clear(body, tabs, lines, el('div', { class: 'diff-foot' },
    el('span', {}, n ? `已收集 ${n} 条批注` : '点击任意代码行添加评审意见'),
    button('清空', () => ((diffAnnos = []), drawDiff())),
    button(`发到队列 (${n})`, () => {
      if (!n || !S.attachedTab) return;
      send({ type: 'queueAdd', tabId: S.attachedTab, text: reviewPrompt(diffAnnos) });
      toast(`已将 ${n} 条批注加入待发队列`);
      diffAnnos = [];
      closeOverlay('diffview');
    }, 'btn primary')));
  lines.scrollTop = keep;
}

// ---- History --------------------------------------------------------------------------------

let historyRows: HistoryRow[] | null = null;
let showTools = false;

export function openHistory(): void {
  if (!needTab()) return;
  const tab = attached()!;
  historyRows = null;
  openOverlay('histview', '对话历史');
  drawHistory();
  send({ type: 'history', projectPath: tab.projectPath, sessionId: tab.sessionId, reqId: 'view' });
}

function drawHistory(): void {
  const body = byId('histview').querySelector('.panel-body') as HTMLElement | null;
  if (!body) return;
  if (!historyRows) return clear(body, el('div', { class: 'empty' }, '加载中…'));
  const shown = historyRows.filter(isShownHistoryRow);
  const toolCount = shown.filter((r) => r.role !== 'user' && r.role !== 'assistant').length;
  const rows = shown.filter((r) => showTools || r.role === 'user' || r.role === 'assistant');
  const list = el('div', { class: 'hist-list' }, ...(rows.length ? rows.map((r) => {
    const tool = r.role !== 'user' && r.role !== 'assistant';
    return el('div', { class: `hist ${tool ? 'tool' : r.role}` }, el('b', {}, historyRoleLabel(r.role)),
      el('div', { class: 'hist-text' }, tool ? '> ' + r.text : r.text));
  }) : [el('div', { class: 'empty' }, '（暂无对话记录）')]));
  clear(body, button(toolCount ? `工具(${toolCount})` : '工具轨迹', () => ((showTools = !showTools), drawHistory()),
    'btn small' + (showTools ? ' on' : '')), list);
  list.scrollTop = list.scrollHeight;
}

on('history', (f) => {
  const rows: HistoryRow[] = Array.isArray(f.messages) ? f.messages : [];
  if (typeof f.reqId === 'string' && f.reqId.startsWith('inject:')) {
    const tabId = f.reqId.slice('inject:'.length);
    if (tabId === S.attachedTab && S.histInjectFor === tabId) S.histInjectText = historyInjectText(rows);
    return;
  }
  if (f.reqId !== 'view') return;
  historyRows = rows;
  if (overlayOpen('histview')) drawHistory();
});

// ---- Prompt optimiser -----------------------------------------------------------------------

const opt = { raw: '', includeCtx: true, busy: false, result: '', feedback: '', showFeedback: false, error: '', reqId: '' };
let optCounter = 0;

export function openOptimizer(): void {
  if (!needTab()) return;
  opt.raw = termInput().value;
  openOverlay('modal', '提示词优化', [], () => (optOpen = false));
  optOpen = true;
  drawOptimizer();
}

let optOpen = false;

function terminalContext(): string {
  const buffer = term.buffer.active;
  const lines: string[] = [];
  for (let i = Math.max(0, buffer.length - 30); i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? '');
  return lines.join('\n').trim();
}

function runOptimizer(withFeedback: boolean): void {
  if (!opt.raw.trim()) return say('请先填写原始想法');
  opt.busy = true;
  opt.error = '';
  opt.reqId = String(++optCounter);
  send({
    type: 'optimizePrompt', reqId: opt.reqId, raw: opt.raw, context: opt.includeCtx ? terminalContext() : '',
    ...(withFeedback ? { feedback: opt.feedback, previous: opt.result } : {}), model: '',
  });
  drawOptimizer();
}

function drawOptimizer(): void {
  if (!optOpen) return;
  const body = byId('modal').querySelector('.panel-body') as HTMLElement | null;
  if (!body) return;
  const raw = el('textarea', { rows: 3, value: opt.raw, oninput: () => (opt.raw = raw.value) });
  const ctx = el('input', { type: 'checkbox', checked: opt.includeCtx, onchange: () => (opt.includeCtx = ctx.checked) });
  const parts: (HTMLElement | null)[] = [
    raw,
    el('label', { class: 'check' }, ctx, '附带当前对话上下文（终端尾部内容随请求发出）'),
    el('button', { type: 'button', class: 'btn primary', disabled: opt.busy, onclick: () => runOptimizer(false) }, opt.busy ? '优化中…' : '优化'),
  ];
  if (opt.error) parts.push(el('div', { class: 'error' }, opt.error));
  if (opt.result) {
    const result = el('textarea', { rows: 6, value: opt.result, oninput: () => (opt.result = result.value) });
    parts.push(el('h3', {}, '优化稿（可再编辑）'), result, el('div', { class: 'actions-row' },
      button('填入', () => ((termInput().value = opt.result), closeOverlay('modal'))),
      button('发送', () => (sendLine(opt.result), closeOverlay('modal'))),
      button('重新优化', () => ((opt.showFeedback = true), drawOptimizer()))));
    if (opt.showFeedback) {
      const fb = el('input', { placeholder: '反馈，例如：压缩到三行', value: opt.feedback, oninput: () => (opt.feedback = fb.value) });
      parts.push(fb, button('按反馈调整', () => runOptimizer(true)));
    }
  }
  clear(body, ...parts);
}

on('optimizeResult', (f) => {
  if (f.reqId !== opt.reqId) return;
  opt.busy = false;
  if (typeof f.text === 'string') {
    opt.result = f.text;
    opt.error = '';
    opt.showFeedback = false;
  } else opt.error = typeof f.error === 'string' ? f.error : '优化失败';
  drawOptimizer();
});

// ---- Tunnels --------------------------------------------------------------------------------

let tunnelStatus: TunnelStatusFrame | null = null;
let tunnelForm: { id?: string; subdomain: string; port: string } | null = null;

export function openTunnels(): void {
  tunnelStatus = null;
  tunnelForm = null;
  showView('tunnel');
  drawTunnels();
  send({ type: 'tunnelList' });
}

on('tunnelStatus', (f) => {
  tunnelStatus = f;
  if (S.view === 'tunnel') drawTunnels();
});

on('tunnelError', (f) => say('隧道操作失败：' + (typeof f.message === 'string' ? f.message : '')));

function drawTunnels(): void {
  const view = byId('tunnelView');
  const st = tunnelStatus;
  if (!st) return clear(view, el('div', { class: 'empty' }, '加载中…'));
  if (!st.relayEnabled) return clear(view, el('div', { class: 'empty' }, '隧道需先在电脑端「设置」里开启公网中继。'));
  const master = el('input', { type: 'checkbox', checked: !!st.enabled,
    onchange: () => send({ type: 'tunnelSetMaster', enabled: master.checked }) });
  const entries: TunnelMapping[] = Array.isArray(st.entries) ? st.entries : [];
  const cards = entries.map((m) => {
    const toggle = el('input', { type: 'checkbox', checked: !!m.enabled,
      onchange: () => send({ type: 'tunnelToggle', id: m.id, enabled: toggle.checked }) });
    const badge = !m.enabled ? '已停用' : m.conflict ? '前缀冲突' : m.active ? '活跃' : '离线';
    return el('div', { class: 'card tunnel' },
      el('div', { class: 'tier-head' }, el('b', {}, String(m.subdomain)), el('span', {}, ':' + m.localPort),
        el('span', { class: 'badge' }, badge), toggle),
      el('div', { class: 'sub' }, String(m.url ?? '')),
      el('div', { class: 'actions-row' },
        button('复制', () => copyText(String(m.url ?? ''))),
        button('编辑', () => ((tunnelForm = { id: m.id, subdomain: String(m.subdomain), port: String(m.localPort) }), drawTunnels())),
        button('删除', () => ask(`删除映射 ${m.subdomain}？`) && send({ type: 'tunnelRemove', id: m.id }))));
  });
  const parts: (HTMLElement | null)[] = [
    el('label', { class: 'check' }, master, '整体隧道开关', el('span', { class: 'sub' }, '中继：' + (st.online ? '已拨通' : '未连接'))),
    el('h3', {}, '映射（前缀 → 本地端口，桌面在线且开启时才可访问）'),
    ...(cards.length ? cards : [el('div', { class: 'empty' }, '还没有映射，点下方「新增映射」创建。')]),
  ];
  if (tunnelForm) {
    const form = tunnelForm;
    const hint = el('div', { class: 'sub' });
    const drawHint = () => (hint.textContent = '公网地址：' + tunnelPublicUrl(normalizePrefix(prefix.value), String(st.baseDomain ?? '')));
    const prefix = el('input', { placeholder: '子域名前缀，如 demo', value: form.subdomain, oninput: () => drawHint() });
    const port = el('input', { placeholder: '本地端口，如 5173', value: form.port, inputmode: 'numeric' });
    drawHint();
    parts.push(el('div', { class: 'form' }, el('h3', {}, form.id ? '编辑映射' : '新增映射'), prefix, port, hint,
      el('div', { class: 'actions-row' },
        button('保存', () => {
          const sub = normalizePrefix(prefix.value);
          if (!isValidPrefix(sub)) return say('前缀只能含小写字母/数字/连字符，首尾为字母或数字');
          if (!isValidPort(port.value)) return say('本地端口需为 1-65535');
          const localPort = Number(port.value.trim());
          if (form.id) send({ type: 'tunnelUpdate', id: form.id, subdomain: sub, localPort });
          else send({ type: 'tunnelAdd', subdomain: sub, localPort });
          tunnelForm = null;
          drawTunnels();
        }, 'btn primary'),
        button('取消', () => ((tunnelForm = null), drawTunnels())))));
  } else parts.push(button('＋ 新增映射', () => ((tunnelForm = { subdomain: '', port: '' }), drawTunnels())));
  clear(view, ...parts);
}

// ---- Window list ----------------------------------------------------------------------------

export function openRemote(): void {
  showView('remote');
  clear(byId('remoteView'), el('h3', {}, '选择要镜像的窗口（点击开始）'), el('div', { class: 'empty' }, '加载中…'));
  send({ type: 'remoteList' });
}

on('remoteWindows', (f) => {
  if (S.view !== 'remote') return;
  const windows: RemoteWindow[] = Array.isArray(f.windows) ? f.windows : [];
  clear(byId('remoteView'), el('h3', {}, '选择要镜像的窗口（点击开始）'),
    ...(windows.length ? windows.map((w) => el('div', { class: 'row', onclick: () => send({ type: 'remoteStart', hwnd: Number(w.hwnd) || 0 }) },
      el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, String(w.title ?? '')),
        w.minimized ? el('div', { class: 'sub' }, '已最小化') : null)))
      : [el('div', { class: 'empty' }, '没有可镜像的窗口')]));
});

on('remoteError', (f) => {
  const message = typeof f.message === 'string' ? f.message : '';
  if (message.includes('不在前台')) toast('远控：' + message);
  else say('远控：' + message);
  openRemote();
});
