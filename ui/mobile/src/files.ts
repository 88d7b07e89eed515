// The desktop's files from the phone: the reference browser, the project picker, the file manager
// with its editor and the read-only viewer.
import { marked } from 'marked';
import hljs from 'highlight.js/lib/core';
import 'highlight.js/styles/github-dark.css';
import { append, ask, button, byId, clear, copyText, el, say, setSanitizedHtml, toast } from './dom';
import {
  baseName, formatSize, formatTime, imageDataUrl, isNoiseFolder, joinPath, languageOf, parentPath, pathCrumbs,
  referenceText,
} from './logic';
import { S, attached, on, send } from './state';
import type { FsEntry } from './frames';
import { sendInput } from './term';
import { closeOverlay, needTab, openOverlay, overlayOpen, showView } from './shell';
import { openProject } from './project';
import { startDownload } from './download';
import { registerLanguages } from './languages';

registerLanguages(hljs);

type Entry = FsEntry;

const entriesOf = (f: { entries: FsEntry[] }): Entry[] => (Array.isArray(f.entries) ? f.entries : []);

// ---- Folder trees: the reference browser and the project picker -----------------------------

interface TreeNode {
  entries: Entry[] | null;
  open: boolean;
  depth: number;
  box: HTMLElement;
}

const tree = {
  mode: '' as '' | 'ref' | 'pick',
  root: null as string | null,
  projectRoot: '',
  nodes: new Map<string, TreeNode>(),
  sel: '',
  adding: false,
  showAll: false,
  searchQ: '',
  searchTimer: 0,
  list: null as HTMLElement | null,
  results: null as HTMLElement | null,
  foot: null as HTMLElement | null,
};

export function openReferences(): void {
  if (!needTab()) return;
  const tab = attached()!;
  tree.mode = 'ref';
  tree.projectRoot = tab.worktreePath || tab.projectPath;
  tree.root = tree.projectRoot || null;
  openTree('引用文件到对话');
}

export function openPicker(): void {
  tree.mode = 'pick';
  tree.root = null;
  tree.projectRoot = '';
  openTree('添加项目 · 选择目录');
}

function openTree(title: string): void {
  tree.nodes.clear();
  tree.sel = '';
  tree.adding = false;
  tree.searchQ = '';
  const body = openOverlay('modal', title, [], () => (tree.mode = ''));
  tree.list = el('div', { class: 'tree' });
  tree.results = el('div', { class: 'tree results', hidden: true });
  tree.foot = el('div', { class: 'tree-foot' });
  const tools: (HTMLElement | null)[] = [];
  if (tree.mode === 'ref') {
    const search = el('input', { id: 'refSearch', placeholder: '搜索文件（至少 2 个字）' });
    search.addEventListener('input', () => refSearch(search.value));
    const all = el('input', { type: 'checkbox', checked: tree.showAll, onchange: () => ((tree.showAll = all.checked), drawTree()) });
    tools.push(search, el('label', { class: 'check' }, all, '显示全部'), button('其他位置…', () => goRoot(null)));
  }
  append(body, el('div', { class: 'tree-tools' }, ...tools), tree.results, tree.list, tree.foot);
  goRoot(tree.root);
}

function goRoot(root: string | null): void {
  tree.root = root;
  tree.nodes.clear();
  if (root === null) send({ type: 'listRoots' });
  else loadFolder(root, -1);
  drawTree();
}

function loadFolder(path: string, depth: number): void {
  const node = tree.nodes.get(path) ?? { entries: null, open: true, depth, box: el('div') };
  node.open = true;
  tree.nodes.set(path, node);
  send({ type: 'listDir', path });
}

function refRoot(): string {
  return tree.projectRoot;
}

function reference(path: string, name: string): void {
  sendInput(referenceText(path, refRoot()));
  toast('已引用：' + (path === refRoot() ? '项目根目录' : name));
}

function entryRow(e: Entry, depth: number): HTMLElement {
  const node = tree.nodes.get(e.path);
  const pad = `padding-left:${8 + depth * 14}px`;
  if (e.isDir) {
    const row = el('div', { class: 'row tree-row' + (tree.sel === e.path ? ' current' : ''), style: pad, 'data-path': e.path,
      onclick: () => {
        if (tree.mode === 'pick') tree.sel = e.path;
        const n = tree.nodes.get(e.path);
        if (n && n.open) n.open = false;
        else if (n && n.entries) n.open = true;
        else loadFolder(e.path, depth);
        drawTree();
      } },
      el('span', { class: 'arrow' }, node?.open ? '▾' : '▸'), el('span', { class: 'row-main' }, e.name),
      tree.mode === 'ref' ? button('引用', () => reference(e.path, e.name)) : null);
    return el('div', {}, row, node?.open ? childrenOf(e.path, depth + 1) : null);
  }
  return el('div', { class: 'row tree-row', style: pad, 'data-path': e.path, onclick: () => openViewer(e.path) },
    el('span', { class: 'arrow' }, '·'), el('span', { class: 'row-main' }, e.name),
    button('查看', () => openViewer(e.path)), button('引用', () => reference(e.path, e.name)));
}

function visible(e: Entry): boolean {
  if (tree.mode === 'pick' && !e.isDir) return false;
  return tree.showAll || tree.mode !== 'ref' || !isNoiseFolder(e.name, e.isDir);
}

function childrenOf(path: string, depth: number): HTMLElement {
  const node = tree.nodes.get(path);
  if (!node || !node.entries) return el('div', { class: 'sub', style: `padding-left:${8 + depth * 14}px` }, '加载中…');
  return el('div', {}, ...node.entries.filter(visible).map((e) => entryRow(e, depth)));
}

let rootEntries: Entry[] | null = null;

function drawTree(): void {
  if (!tree.list || !tree.foot) return;
  const top: (HTMLElement | null)[] = [];
  if (tree.root === null) {
    if (tree.mode === 'ref' && tree.projectRoot) top.push(button('‹ 回到项目目录', () => goRoot(tree.projectRoot), 'btn ghost'));
    if (tree.mode === 'ref') top.push(el('div', { class: 'sub' }, '全磁盘浏览时不支持搜索，请逐层展开'));
    top.push(...(rootEntries ?? []).filter(visible).map((e) => entryRow(e, 0)));
  } else {
    if (tree.mode === 'ref') top.push(el('div', { class: 'row tree-row' }, el('span', { class: 'row-main' }, tree.root),
      button('引用', () => reference(tree.root!, baseName(tree.root!)))));
    top.push(childrenOf(tree.root, 0));
  }
  clear(tree.list, ...top);
  if (tree.mode === 'pick') {
    clear(tree.foot, el('div', { class: 'sub' }, tree.sel || '选择一个目录'),
      el('button', { type: 'button', class: 'btn primary', disabled: !tree.sel || tree.adding, onclick: () => {
        tree.adding = true;
        send({ type: 'addProject', path: tree.sel });
        drawTree();
      } }, tree.adding ? '添加中…' : '添加此目录'));
  } else clear(tree.foot);
}

function refSearch(q: string): void {
  clearTimeout(tree.searchTimer);
  tree.searchQ = q;
  if (!tree.results) return;
  if (q.trim().length < 2 || tree.root === null) {
    tree.results.hidden = true;
    tree.list!.hidden = false;
    return;
  }
  // The desktop drops a search without a root; one that went to the roots meanwhile is not sent.
  tree.searchTimer = window.setTimeout(() => tree.root !== null && send({ type: 'searchFiles', root: tree.root, query: q }), 300);
}

// ---- File manager ---------------------------------------------------------------------------

const fm = {
  cwd: '',
  entries: [] as Entry[],
  roots: [] as string[],
  clip: null as null | { op: 'copy' | 'move'; src: string; name: string },
  searchOn: false,
  searchResults: null as Entry[] | null,
  searchQ: '',
  searchTimer: 0,
  keepScroll: false,
  loading: false,
};

export function openFiles(): void {
  showView('files');
  goFolder(fm.cwd);
}

export function leaveFiles(): void {
  send({ type: 'fsUnwatch' });
  fm.searchOn = false;
  showView('list');
}

export function filesBack(): void {
  if (fm.searchOn) {
    fm.searchOn = false;
    fm.searchResults = null;
    return drawFiles();
  }
  if (fm.cwd) return goFolder(parentPath(fm.cwd, fm.roots) ?? '');
  leaveFiles();
}

function goFolder(path: string): void {
  fm.cwd = path;
  fm.loading = true;
  if (path) {
    send({ type: 'listDir', path });
    send({ type: 'fsWatch', path });
  } else {
    send({ type: 'fsUnwatch' });
    send({ type: 'listRoots' });
  }
  drawFiles();
}

export function fileActions(): HTMLElement[] {
  return [
    button('搜索', () => {
      fm.searchOn = !fm.searchOn;
      fm.searchResults = null;
      drawFiles();
      if (fm.searchOn) (document.getElementById('fmSearch') as HTMLInputElement | null)?.focus();
    }),
    button('＋新建', createEntry),
    button('刷新', () => goFolder(fm.cwd)),
  ];
}

function createEntry(): void {
  if (!fm.cwd) return toast('磁盘根目录不支持其他操作（防误伤整盘）');
  const isDir = ask('新建文件夹？（取消则新建文件）');
  const name = window.prompt(isDir ? '文件夹名称：' : '文件名称：')?.trim();
  if (name) send({ type: 'fsCreate', path: joinPath(fm.cwd, name), isDir });
}

function entryMenu(e: Entry): void {
  const atRoots = !fm.cwd;
  const body = openOverlay('modal', e.name);
  const act = (label: string, fn: () => void) => button(label, () => (closeOverlay('modal'), fn()), 'btn menu');
  const dir = parentPath(e.path, []) ?? fm.cwd;
  if (atRoots) {
    append(body, act('打开', () => openEntry(e)), el('div', { class: 'sub' }, '磁盘根目录不支持其他操作（防误伤整盘）'));
    return;
  }
  append(body, act('打开', () => openEntry(e)),
    e.isDir ? null : act('编辑', () => openEditor(e.path)),
    e.isDir ? null : act('下载', () => startDownload(e.path)),
    act('复制路径', () => copyText(`"${e.path}"`)),
    act('重命名', () => {
      const name = window.prompt('重命名为：', e.name)?.trim();
      if (name && name !== e.name) send({ type: 'fsRename', path: e.path, newName: name });
    }),
    act('复制', () => ((fm.clip = { op: 'copy', src: e.path, name: e.name }), drawFiles())),
    act('移动', () => ((fm.clip = { op: 'move', src: e.path, name: e.name }), drawFiles())),
    act('打包为 zip', () => send({ type: 'fsZip', paths: [e.path], dest: joinPath(dir, e.name + '.zip') })),
    e.name.toLowerCase().endsWith('.zip')
      ? act('解压到此处', () => ask(`解压 ${e.name} 到当前目录？`) && send({ type: 'fsUnzip', path: e.path, destDir: dir })) : null,
    act('删除（进回收站）', () => ask(`删除 ${e.name}？（进回收站）`) && send({ type: 'fsDelete', path: e.path })),
  );
}

function openEntry(e: Entry): void {
  if (e.isDir) goFolder(e.path);
  else openViewer(e.path);
}

function fileRow(e: Entry): HTMLElement {
  const meta = e.isDir ? formatTime(e.mtimeMs) : `${formatSize(e.size)} · ${formatTime(e.mtimeMs)}`;
  return el('div', { class: 'row', 'data-path': e.path, onclick: () => openEntry(e) },
    el('span', { class: 'arrow' }, e.isDir ? '▸' : '·'),
    el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, e.name), el('div', { class: 'sub' }, meta)),
    button('⋯', () => entryMenu(e), 'btn more'));
}

function drawFiles(): void {
  if (S.view !== 'files') return;
  const view = byId('filesView');
  const keep = fm.keepScroll ? view.querySelector('.fm-list')?.scrollTop ?? 0 : 0;
  fm.keepScroll = false;
  const crumbs = el('div', { class: 'crumbs' }, el('a', { href: '#', onclick: (ev: Event) => (ev.preventDefault(), goFolder('')) }, '此电脑'),
    ...(fm.cwd ? pathCrumbs(fm.cwd).flatMap((c) => [' › ',
      el('a', { href: '#', onclick: (ev: Event) => (ev.preventDefault(), goFolder(c.path)) }, c.label)]) : []));
  const clipBar = fm.clip ? el('div', { class: 'clip' }, `${fm.clip.op === 'copy' ? '复制：' : '移动：'}${fm.clip.name}`,
    button('粘贴到此', () => {
      if (!fm.clip || !fm.cwd) return;
      send({ type: fm.clip.op === 'copy' ? 'fsCopy' : 'fsMove', src: fm.clip.src, destDir: fm.cwd });
    }), button('取消', () => ((fm.clip = null), drawFiles()))) : null;
  let search: HTMLInputElement | null = null;
  if (fm.searchOn) {
    const existing = document.getElementById('fmSearch') as HTMLInputElement | null;
    search = existing ?? el('input', { id: 'fmSearch', placeholder: '在当前目录及子目录中搜索', value: fm.searchQ });
    if (!existing) search.addEventListener('input', () => fmSearch(search!.value));
  }
  const list = el('div', { class: 'fm-list' });
  if (fm.searchOn && fm.searchResults) {
    append(list, ...(fm.searchResults.length ? fm.searchResults.map(fileRow) : [el('div', { class: 'empty' }, '无匹配项')]));
  } else if (fm.loading) append(list, el('div', { class: 'empty' }, '加载中…'));
  else if (!fm.entries.length) append(list, el('div', { class: 'empty' }, fm.cwd ? '（空目录）' : '（无可浏览的根目录）'));
  else append(list, ...fm.entries.map(fileRow));
  const focused = document.activeElement === search;
  clear(view, crumbs, clipBar, search, list);
  if (focused) search!.focus();
  list.scrollTop = keep;
}

function fmSearch(q: string): void {
  clearTimeout(fm.searchTimer);
  fm.searchQ = q;
  if (q.trim().length < 2 || !fm.cwd) {
    fm.searchResults = null;
    return drawFiles();
  }
  const root = fm.cwd;
  fm.searchTimer = window.setTimeout(() => send({ type: 'searchFiles', root, query: q }), 300);
}

const OK_TEXT: Record<string, string> = {
  create: '已新建', rename: '已重命名', delete: '已删除（回收站）', copy: '已复制', move: '已移动', zip: '已打包', unzip: '已解压',
};

on('roots', (f) => {
  const entries = entriesOf(f);
  fm.roots = entries.map((e) => e.path);
  rootEntries = entries;
  if (tree.mode && tree.root === null) drawTree();
  if (S.view === 'files' && !fm.cwd) {
    fm.entries = entries;
    fm.loading = false;
    drawFiles();
  }
});

on('dirList', (f) => {
  const node = tree.nodes.get(f.path);
  if (tree.mode && node) {
    node.entries = entriesOf(f).sort((a, b) => Number(b.isDir) - Number(a.isDir) || a.name.localeCompare(b.name));
    drawTree();
  }
  if (S.view === 'files' && f.path === fm.cwd) {
    fm.entries = entriesOf(f).sort((a, b) => Number(b.isDir) - Number(a.isDir) || a.name.localeCompare(b.name));
    fm.loading = false;
    drawFiles();
  }
});

on('dirError', (f) => {
  const node = tree.nodes.get(f.path);
  if (tree.mode && node) {
    node.entries = [];
    drawTree();
  }
  if (S.view === 'files' && f.path === fm.cwd) {
    fm.entries = [];
    fm.loading = false;
    drawFiles();
    toast(String(f.message ?? ''));
  }
});

on('searchResults', (f) => {
  if (tree.mode === 'ref' && tree.results && f.root === tree.root && f.query === tree.searchQ) {
    const results = tree.results;
    tree.list!.hidden = true;
    results.hidden = false;
    if (typeof f.error === 'string') return clear(results, el('div', { class: 'empty' }, '搜索失败：' + f.error));
    const entries = entriesOf(f);
    clear(results, ...(entries.length ? entries.map((e) =>
      el('div', { class: 'row tree-row', onclick: () => openViewer(e.path) },
        el('span', { class: 'row-main' }, referenceText(e.path, tree.root!).trim().slice(1, -1)),
        button('引用', () => reference(e.path, e.name)))) : [el('div', { class: 'empty' }, '无匹配项（已跳过 .git / node_modules 等目录）')]));
    return;
  }
  if (S.view === 'files' && fm.searchOn && f.root === fm.cwd && f.query === fm.searchQ) {
    fm.searchResults = typeof f.error === 'string' ? [] : entriesOf(f);
    if (typeof f.error === 'string') toast('搜索失败：' + f.error);
    drawFiles();
  }
});

on('projectAdded', (f) => {
  if (tree.mode !== 'pick') return;
  closeOverlay('modal');
  toast(f.added ? '已添加项目：' + f.name : '项目已在列表中');
  if (f.added) openProject({ path: String(f.path), name: String(f.name) });
});

on('error', () => {
  if (tree.mode === 'pick' && tree.adding) {
    tree.adding = false;
    drawTree();
  }
});

on('fsOk', (f) => {
  toast(OK_TEXT[f.op] ?? '完成');
  fm.clip = null;
  if (S.view === 'files') goFolder(fm.cwd);
});

on('fsError', (f) => {
  say(typeof f.message === 'string' && f.message ? f.message : '操作失败');
  if (f.op === 'readText') closeOverlay('editview');
});

on('fsChanged', (f) => {
  if (S.view === 'files' && f.path === fm.cwd && !fm.searchOn) {
    fm.keepScroll = true;
    send({ type: 'listDir', path: fm.cwd });
  }
});

// ---- Text editor ----------------------------------------------------------------------------

const editor = { path: '', mtimeMs: 0, area: null as HTMLTextAreaElement | null };

function openEditor(path: string): void {
  editor.path = path;
  editor.mtimeMs = 0;
  editor.area = el('textarea', { id: 'editArea', class: 'editor', disabled: true, value: '加载中…', spellcheck: false });
  const body = openOverlay('editview', baseName(path), [button('保存', () => save(false), 'btn primary')], () => (editor.area = null));
  append(body, editor.area);
  send({ type: 'fsReadText', path });
}

function save(force: boolean): void {
  if (!editor.area || editor.area.disabled) return;
  send({ type: 'fsWriteText', path: editor.path, content: editor.area.value, expectedMtimeMs: force ? 0 : editor.mtimeMs });
}

on('fsText', (f) => {
  if (!editor.area || f.path !== editor.path) return;
  editor.area.value = String(f.content ?? '');
  editor.area.disabled = false;
  editor.mtimeMs = Number(f.mtimeMs) || 0;
  editor.area.focus();
});

on('fsSaved', (f) => {
  if (f.path !== editor.path) return;
  editor.mtimeMs = Number(f.mtimeMs) || 0;
  toast('已保存');
});

on('fsConflict', (f) => {
  if (f.path !== editor.path || !editor.area) return;
  if (ask('文件在电脑上被修改过，强制覆盖？')) save(true);
});

// ---- Viewer ---------------------------------------------------------------------------------

let viewerPath = '';
let wrap = true;

export function openViewer(path: string): void {
  viewerPath = path;
  const body = openOverlay('fileview', baseName(path), [
    button('自动换行', () => {
      wrap = !wrap;
      byId('fileview').classList.toggle('nowrap', !wrap);
    }),
    button('下载', () => startDownload(path)),
  ]);
  byId('fileview').classList.toggle('nowrap', !wrap);
  append(body, el('div', { class: 'empty' }, '加载中…'));
  send({ type: 'readFile', path });
}

function viewerBody(): HTMLElement | null {
  return overlayOpen('fileview') ? (byId('fileview').querySelector('.panel-body') as HTMLElement) : null;
}

function highlighted(text: string, language: string | null): HTMLElement {
  const code = el('code', { class: 'hljs' });
  if (text.length > 200_000) code.textContent = text;
  else {
    const result = language && hljs.getLanguage(language) ? hljs.highlight(text, { language }) : hljs.highlightAuto(text);
    // highlight.js escapes the text it marks up; the purifier still stands in front of it.
    setSanitizedHtml(code, result.value);
  }
  return el('pre', { class: 'viewer-code' }, code);
}

on('fileContent', (f) => {
  const body = viewerBody();
  if (!body || f.path !== viewerPath) return;
  const content = String(f.content ?? '');
  switch (f.kind) {
    case 'image': {
      const url = imageDataUrl(String(f.mime ?? ''), content);
      clear(body, url ? el('img', { class: 'viewer-img', src: url, alt: baseName(viewerPath) }) : el('div', { class: 'empty' }, '二进制文件，无法预览'));
      break;
    }
    case 'binary':
      clear(body, el('div', { class: 'empty' }, '二进制文件，无法预览'));
      break;
    case 'toolarge':
      clear(body, el('div', { class: 'empty' }, '文件过大，未预览（文本上限 2MB / 图片 20MB）'));
      break;
    case 'markdown': {
      const box = el('div', { class: 'markdown' });
      setSanitizedHtml(box, marked.parse(content, { async: false }) as string);
      box.querySelectorAll('pre code').forEach((block) => {
        const lang = /language-([\w-]+)/.exec(block.className)?.[1];
        const text = block.textContent ?? '';
        if (text.length > 200_000) return;
        const result = lang && hljs.getLanguage(lang) ? hljs.highlight(text, { language: lang }) : hljs.highlightAuto(text);
        setSanitizedHtml(block as HTMLElement, result.value);
        block.classList.add('hljs');
      });
      clear(body, box);
      break;
    }
    default:
      clear(body, highlighted(content, languageOf(viewerPath)));
  }
});

on('fileError', (f) => {
  const body = viewerBody();
  if (body && f.path === viewerPath) clear(body, el('div', { class: 'error' }, '读取失败：' + String(f.message ?? '')));
});
