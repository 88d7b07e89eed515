// The top of the page's modules: layout and themes, the connection view, the session list with the
// quota card, the terminal view with its bars, and the back key. It draws the views for shell.ts and
// passes the frames that concern several parts on to them.
import { append, ask, button, byId, clear, el, toast } from './dom';
import { cardTiers, engineeringLabel, quotaBar, quotaColor, quotaLevel, quotaStatusText, resetLabel, tierLabel } from './logic';
import { S, attached, loadText, on, send, store, tabById, type SavedConn, type Tab } from './state';
import { OVERLAYS, closeOverlay, closeOverlays, overlayOpen, setViewDrawer, showView } from './shell';
import { fitTerminal, leaveAttach, openTerminal, refitSoon, sendInput, setTerminalInput, setTerminalTheme, startAttach } from './term';
import { launchModelsChanged, openLaunch, openProject } from './project';
// Handlers run in the order their modules load: the picker's `error` handler (files) before the
// connection's.
import * as tools from './tools';
import * as files from './files';
import { connectSaved, disconnect, savedConns, saveSessionPointer } from './conn';

// ---- Layout ---------------------------------------------------------------------------------

export function buildLayout(): void {
  const app = byId('app');
  append(
    app,
    el('header', { id: 'topbar' }),
    el('div', { id: 'bar', class: 'bar', hidden: true }),
    el('section', { id: 'listView', class: 'view' }),
    el('main', { id: 'stage' },
      el('section', { id: 'connectView', class: 'view' }),
      el('section', { id: 'projectView', class: 'view' }),
      el('section', { id: 'termView', class: 'view' }),
      el('section', { id: 'tunnelView', class: 'view' }),
      el('section', { id: 'remoteView', class: 'view' }),
      el('section', { id: 'filesView', class: 'view' }),
      el('div', { id: 'stageEmpty' }, '选择左侧会话查看实时镜像，或点「隧道」管理映射'),
    ),
  );
  for (const id of OVERLAYS) app.appendChild(el('div', { id, class: 'overlay', hidden: true }));
  buildTermView();
  const media = window.matchMedia('(min-width: 700px)');
  S.wide = media.matches;
  media.addEventListener('change', () => {
    S.wide = media.matches;
    setTerminalInput(S.wide);
    showView(S.view);
    window.setTimeout(() => fitTerminal(), 80);
  });
  window.addEventListener('resize', () => refitSoon(150));
  setTerminalInput(S.wide);
}

// What a shown view draws: the bar on top, the view's own content, the pointer to come back to.
setViewDrawer((view) => {
  renderTopbar();
  if (view === 'connect') renderConnect();
  if (view === 'list' || (S.wide && view !== 'connect')) renderList();
  if (view === 'term') {
    renderEngLine();
    window.setTimeout(() => fitTerminal(), 0);
  }
  if (S.sessionActive) saveSessionPointer(view);
});

export function renderAll(): void {
  if (S.view === 'list' || (S.wide && S.view !== 'connect')) renderList();
  if (S.view === 'list' || S.view === 'term') renderTopbar();
  if (S.view === 'term') renderEngLine();
}

// ---- Themes ---------------------------------------------------------------------------------

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function themePref(): string {
  const t = loadText('quelt-mobile-theme');
  return t === 'dark' || t === 'light' ? t : 'system';
}

export function isDark(): boolean {
  const pref = themePref();
  return pref === 'system' ? darkQuery.matches : pref === 'dark';
}

export function applyTheme(): void {
  const dark = isDark();
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  setTerminalTheme(dark);
}

darkQuery.addEventListener('change', () => {
  applyTheme();
  renderTopbar();
  renderAll(); // the theme button's label follows the look
});

function toggleTheme(): void {
  store('quelt-mobile-theme', isDark() ? 'light' : 'dark');
  applyTheme();
  renderTopbar();
  if (S.wide) renderList();
}

// ---- Top bar --------------------------------------------------------------------------------

function listActions(): HTMLElement[] {
  return [
    S.fsOn ? button('文件', () => files.openFiles()) : null,
    button('远控', () => tools.openRemote()),
    button('隧道', () => tools.openTunnels()),
    button('断开', () => disconnect()),
  ].filter((b): b is HTMLButtonElement => !!b);
}

export function renderTopbar(): void {
  const bar = byId('topbar');
  const title = el('div', { class: 'title' });
  const actions: (HTMLElement | null)[] = [];
  let back: HTMLElement | null = null;
  const backTo = (fn: () => void) => (back = button('‹', fn, 'btn back'));
  switch (S.view) {
    case 'connect':
      title.textContent = 'QUELT 移动端网关';
      break;
    case 'list':
      title.textContent = '会话列表';
      if (!S.wide) actions.push(...listActions(), button(isDark() ? '浅色' : '暗色', toggleTheme));
      break;
    case 'project':
      backTo(() => showView('list'));
      title.textContent = S.shownProject?.name || S.shownProject?.path || '项目';
      actions.push(button('＋新建', () => S.shownProject && openLaunch({ projectPath: S.shownProject.path })));
      break;
    case 'term': {
      backTo(leaveTerm);
      const tab = attached();
      title.textContent = tab ? tabTitle(tab) : '终端';
      const n = (S.queuesMap[S.attachedTab ?? ''] ?? []).length;
      actions.push(
        button(n ? `队列(${n})` : '队列', () => tools.openQueue()),
        button('Diff', () => tools.openDiff()),
        button('历史', () => tools.openHistory()),
        button('指令', () => tools.openQuick()),
      );
      break;
    }
    case 'tunnel':
      backTo(() => showView('list'));
      title.textContent = '隧道管理';
      actions.push(button('刷新', () => send({ type: 'tunnelList' })));
      break;
    case 'remote':
      backTo(() => showView('list'));
      title.textContent = '窗口远控';
      actions.push(button('刷新', () => tools.openRemote()));
      break;
    case 'files':
      backTo(() => files.leaveFiles());
      title.textContent = '文件管理';
      actions.push(...files.fileActions());
      break;
  }
  clear(bar, back, title, el('div', { class: 'actions' }, ...actions));
}

// ---- Connection view ------------------------------------------------------------------------

let editing: number | null = null;
let editKind: 'lan' | 'relay' = 'lan';

function connSub(c: SavedConn): string {
  return c.kind === 'relay' ? `中继 · ${c.addr} · 房间 ${(c.room ?? '').slice(0, 8)}` : `局域网 · ${c.addr}`;
}

// The page itself says why a connection ended, where the user is about to act on it.
function connectNotice(text: string | null): void {
  S.connNotice = text;
  if (S.view === 'connect') renderConnect();
}

// Served over plain HTTP the page comes from the desktop's own gateway, whose socket is this host.
function servingGateway(): string {
  return location.protocol === 'http:' && location.host ? `ws://${location.host}` : '';
}

export function renderConnect(): void {
  const view = byId('connectView');
  const conns = savedConns();
  const rows = conns.map((c, i) =>
    el('div', { class: 'row', onclick: () => connectSaved(c) },
      el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, c.name || c.addr), el('div', { class: 'sub' }, connSub(c))),
      button('编辑', () => {
        editing = i;
        S.connDraft = null;
        editKind = c.kind === 'relay' ? 'relay' : 'lan';
        renderConnect();
      }),
      button('删除', () => {
        if (!ask('删除这个连接？')) return;
        store('quelt-conns', conns.filter((_, j) => j !== i));
        if (editing === i) editing = null;
        renderConnect();
      }),
    ),
  );
  const draft = S.connDraft && (S.connDraft.kind === 'relay') === (editKind === 'relay') ? S.connDraft : undefined;
  const current = editing !== null ? (draft ?? conns[editing]) : draft;
  const field = (id: string, placeholder: string, value = '') =>
    el('input', { id, placeholder, value, autocomplete: 'off', autocapitalize: 'off', spellcheck: false });
  const name = field('connName', '名称（可选，如：家里台式机）', current?.name ?? '');
  const addr = field('connAddr', editKind === 'relay' ? '中继域名，如 relay.example.com' : '地址，如 ws://192.168.1.5:45920', current?.addr ?? (editKind === 'lan' ? servingGateway() : ''));
  const room = field('connRoom', '房间号 room', current?.room ?? '');
  const token = field('connToken', editKind === 'relay' ? '令牌 token' : '令牌', current?.token ?? '');
  const kindSwitch = el('div', { class: 'switch2' },
    ...(['lan', 'relay'] as const).map((k) =>
      el('button', {
        type: 'button', class: 'seg' + (editKind === k ? ' on' : ''), disabled: editing !== null,
        onclick: () => ((editKind = k), renderConnect()),
      }, k === 'lan' ? '局域网直连' : '中继（外网）'),
    ),
  );
  const save = () => {
    const entry: SavedConn = { name: name.value.trim() || undefined, addr: addr.value.trim(), token: token.value.trim() };
    if (editKind === 'relay') {
      entry.kind = 'relay';
      entry.room = room.value.trim();
    }
    const missing = editKind === 'relay' ? (!entry.addr || !entry.room) && '请填中继域名和房间号' : !entry.addr && '请填地址';
    if (missing) {
      // The form is drawn anew with the notice: what was typed goes back into it.
      S.connDraft = entry;
      return connectNotice(missing);
    }
    S.connNotice = null;
    S.connDraft = null;
    if (editing !== null) {
      const list = savedConns();
      list[editing] = entry;
      store('quelt-conns', list);
      editing = null;
      renderConnect();
      return;
    }
    S.unsaved = entry;
    S.connDraft = null;
    renderConnect();
    connectSaved(entry);
  };
  clear(
    view,
    S.connNotice ? el('p', { class: 'conn-notice', role: 'alert' }, S.connNotice) : null,
    el('h3', {}, '已保存的连接'),
    rows.length ? el('div', { class: 'list' }, ...rows) : el('div', { class: 'empty' }, '还没有保存的连接'),
    el('h3', {}, editing !== null ? '编辑连接' : '新增连接'),
    el('div', { class: 'form' },
      kindSwitch, name, addr, editKind === 'relay' ? room : null, token,
      el('div', { class: 'form-actions' },
        button(editing !== null ? '保存修改' : '保存并连接', save, 'btn primary'),
        editing !== null ? button('取消编辑', () => ((editing = null), (S.connDraft = null), renderConnect())) : null,
      ),
    ),
  );
}

export function showRestoring(text: string): void {
  const view = byId('connectView');
  clear(view, el('div', { class: 'restoring' }, el('p', {}, text), button('取消，手动连接', () => disconnect())));
}

// ---- Session list ---------------------------------------------------------------------------

function tabTitle(tab: Tab): string {
  return tab.title || tab.sessionId.slice(0, 8) || tab.tabId;
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function quotaCard(): HTMLElement | null {
  const q = S.quotaData;
  if (!q) return null;
  if (q.status !== 'ok') return el('div', { class: 'quota card' }, el('div', { class: 'sub' }, quotaStatusText(q.status)));
  const cells = cardTiers(Array.isArray(q.tiers) ? q.tiers : []).map((t) => {
    const pct = Number(t.utilization);
    const shown = Number.isFinite(pct) ? `${Math.round(pct)}%` : '—';
    const color = quotaColor(Number.isFinite(pct) ? pct : 0);
    const level = quotaLevel(Number.isFinite(pct) ? pct : 0);
    return el('div', { class: 'tier' },
      el('div', { class: 'tier-head' }, el('span', {}, tierLabel(t.name)), el('b', { class: `quota-${level}` }, shown)),
      el('div', { class: 'meter' }, el('i', { style: `width:${quotaBar(pct)}%;background:${color}` })),
      el('div', { class: 'sub' }, resetLabel(t.resetsAt)),
    );
  });
  return el('div', { class: 'quota card' }, ...cells);
}

export function renderList(): void {
  const view = byId('listView');
  const live = S.tabs.filter((t) => t.status !== 'exited');
  const exited = S.tabs.filter((t) => t.status === 'exited');
  const head = S.wide ? el('div', { class: 'list-head' }, el('b', {}, '会话列表'), ...listActions(),
    button(isDark() ? '浅色' : '暗色', toggleTheme)) : null;
  const liveRows = live.map((t) => {
    const label = engineeringLabel(S.engineering[t.tabId]);
    return el('div', { class: 'row' + (t.tabId === S.attachedTab ? ' current' : ''), 'data-tab': t.tabId, onclick: () => attach(t.tabId) },
      t.status ? el('span', { class: `badge ${t.status === 'attention' || t.status === 'working' ? t.status : ''}` }, t.status) : null,
      el('div', { class: 'row-main' },
        el('div', { class: 'row-title' }, tabTitle(t)),
        el('div', { class: 'sub' }, lastSegment(t.projectPath)),
        label ? el('div', { class: 'eng' }, label) : null,
      ),
      button('关闭', () => ask('关闭并结束这个会话？') && send({ type: 'close', tabId: t.tabId })),
    );
  });
  const exitedRows = exited.map((t) =>
    el('div', { class: 'row', 'data-tab': t.tabId,
      onclick: () => openLaunch({ projectPath: t.projectPath, sessionId: t.sessionId }) },
      el('span', { class: 'badge' }, '已退出'),
      el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, tabTitle(t)),
        el('div', { class: 'sub' }, `${lastSegment(t.projectPath)} · 点击恢复`)),
      button('关闭', () => ask('关闭这个已退出会话的标签？') && send({ type: 'close', tabId: t.tabId })),
    ),
  );
  const projectRows = S.projects.map((p) =>
    el('div', { class: 'row', onclick: () => openProject(p) }, el('div', { class: 'row-main' },
      el('div', { class: 'row-title' }, p.name || p.path), el('div', { class: 'sub' }, p.path))),
  );
  clear(
    view,
    head,
    quotaCard(),
    el('h3', {}, '活动会话（点击进入实时镜像）'),
    liveRows.length ? el('div', { class: 'list' }, ...liveRows)
      : el('div', { class: 'empty' }, '暂无运行中的会话（进入项目后点右上＋新建，或在电脑上打开会话）'),
    exitedRows.length ? el('h3', {}, '已退出会话（点击恢复）') : null,
    exitedRows.length ? el('div', { class: 'list' }, ...exitedRows) : null,
    el('h3', {}, '项目（点击进入，查看历史会话或新建）', button('＋添加', () => files.openPicker(), 'btn small')),
    projectRows.length ? el('div', { class: 'list' }, ...projectRows)
      : el('div', { class: 'empty' }, '暂无项目，点右上「＋添加」选择电脑上的目录'),
  );
}

// ---- Terminal view --------------------------------------------------------------------------

const KEYS: [string, string][] = [
  ['Esc', '\x1b'], ['Tab', '\t'], ['Shift+Tab', '\x1b[Z'], ['↑', '\x1b[A'], ['↓', '\x1b[B'], ['←', '\x1b[D'],
  ['→', '\x1b[C'], ['Space', ' '], ['Enter', '\r'], ['⌫', '\x7f'], ['Ctrl-C', '\x03'],
];

function buildTermView(): void {
  const view = byId('termView');
  const box = el('div', { id: 'termBox' });
  const inputField = el('input', { id: 'termInput', placeholder: '输入文本，回车发送', autocomplete: 'off', enterkeyhint: 'send' });
  const submit = () => {
    const text = inputField.value;
    if (text) sendInput(text);
    sendInput('\r');
    inputField.value = '';
  };
  inputField.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit();
    }
  });
  append(
    view,
    el('div', { id: 'engLine', class: 'eng', hidden: true }),
    box,
    el('div', { class: 'keybar' }, ...KEYS.map(([label, bytes]) =>
      el('button', { type: 'button', class: 'key', onmousedown: (e: Event) => e.preventDefault(), onclick: () => sendInput(bytes) }, label))),
    el('div', { class: 'inputbar' },
      button('＋', () => tools.openQuick(), 'btn plus'),
      inputField,
      button('优化', () => tools.openOptimizer(), 'btn'),
      button('发送', submit, 'btn primary'),
    ),
  );
  openTerminal(box);
}

function renderEngLine(): void {
  const line = byId('engLine');
  const label = S.attachedTab ? engineeringLabel(S.engineering[S.attachedTab]) : '';
  line.textContent = label;
  line.hidden = !label;
}

export function attach(tabId: string): void {
  if (S.attachedTab === tabId) return showView('term');
  for (const id of ['diffview', 'modal']) closeOverlay(id);
  startAttach(tabId, () => showView('term'));
}

export function leaveTerm(): void {
  closeOverlays();
  leaveAttach();
  showView('list');
}

// ---- Frames ---------------------------------------------------------------------------------

on('sessions', (f) => {
  S.projects = Array.isArray(f.projects) ? f.projects : [];
  S.tabs = Array.isArray(f.tabs) ? f.tabs : [];
  S.engineering = f.engineering && typeof f.engineering === 'object' ? f.engineering : {};
  const wasOn = S.fsOn;
  S.fsOn = f.fsEnabled === true;
  if (wasOn && !S.fsOn && S.view === 'files') {
    toast('文件管理已在电脑端关闭');
    files.leaveFiles();
  }
  if (S.pendingRestore) {
    const id = S.pendingRestore;
    S.pendingRestore = null;
    const tab = tabById(id);
    if (tab && tab.status !== 'exited') {
      S.attachedTab = null;
      attach(id);
    } else showView('list');
  }
  renderAll();
});

on('engineering', (f) => {
  S.engineering = f.engineering && typeof f.engineering === 'object' ? f.engineering : {};
  renderAll();
});

on('queues', (f) => {
  S.queuesMap = f.queues && typeof f.queues === 'object' ? f.queues : {};
  if (S.view === 'term') renderTopbar();
  tools.queuesChanged();
});

on('quota', (f) => {
  S.quotaData = f.quota && typeof f.quota === 'object' ? f.quota : null;
  if (S.view === 'list' || S.wide) renderList();
});

on('models', (f) => {
  S.models = { models: Array.isArray(f.models) ? f.models : [], error: typeof f.error === 'string' ? f.error : undefined };
  launchModelsChanged();
  tools.modelsChanged();
});

// ---- Back key -------------------------------------------------------------------------------

export function mobileBack(): boolean {
  for (const id of ['editview', 'diffview', 'fileview', 'histview', 'modal']) {
    if (overlayOpen(id)) {
      closeOverlay(id);
      return true;
    }
  }
  if (S.view === 'term') return leaveTerm(), true;
  if (S.view === 'project' || S.view === 'tunnel' || S.view === 'remote') return showView('list'), true;
  if (S.view === 'files') return files.filesBack(), true;
  return false;
}

