// The project view with its past sessions, and the sheet that starts or resumes a session.
import { append, button, byId, clear, el } from './dom';
import { S, on, send, type Project } from './state';
import { closeOverlay, openOverlay, overlayOpen, showView } from './shell';

export function openProject(p: Project): void {
  S.shownProject = p;
  S.projectSessions = null;
  clear(byId('projectView'), el('div', { class: 'empty' }, '加载历史会话中…'));
  send({ type: 'listSessions', projectPath: p.path });
  showView('project');
}

function renderProject(): void {
  const list = S.projectSessions ?? [];
  const rows = list.slice(0, 50).map((s) =>
    el('div', { class: 'row', onclick: () => openLaunch({ projectPath: S.shownProject!.path, sessionId: s.id }) },
      el('div', { class: 'row-main' }, el('div', { class: 'row-title' }, s.title || s.id.slice(0, 8)),
        el('div', { class: 'sub' }, `${s.id.slice(0, 8)} · 点击恢复`))),
  );
  clear(
    byId('projectView'),
    el('h3', {}, '历史会话（点击恢复；新建请点右上＋新建）'),
    rows.length ? el('div', { class: 'list' }, ...rows) : el('div', { class: 'empty' }, '暂无历史会话'),
  );
}

const MODES: [string, string][] = [
  ['跟随配置默认', ''],
  ['智能沙箱 auto', 'auto'],
  ['接受编辑 accept-edits', 'accept-edits'],
  ['计划模式 plan', 'plan'],
  ['跳过权限确认', 'skip-permissions'],
];

let launchModel = '';

export function openLaunch(what: { projectPath: string; sessionId?: string }): void {
  const resume = !!what.sessionId;
  const body = openOverlay('modal', resume ? '恢复会话 · 选择执行模式' : '新建 Antigravity 会话');
  const models = el('div', { class: 'chips', id: 'launchModels' });
  const draw = () => {
    const entries = S.models?.models ?? [];
    clear(models, ...[{ id: '', displayName: '跟随配置默认' }, ...entries].map((m) =>
      el('button', { type: 'button', class: 'chip' + (launchModel === m.id ? ' on' : ''),
        onclick: () => ((launchModel = m.id), draw()) }, m.displayName || m.id)));
  };
  if (!resume) {
    launchModel = '';
    send({ type: 'listModels' });
    draw();
    launchModelsRedraw = draw;
  }
  const modes = MODES.map(([label, mode]) =>
    button(label, () => {
      if (what.sessionId) send({ type: 'resume', projectPath: what.projectPath, sessionId: what.sessionId, mode, permissionMode: mode });
      else send({ type: 'new', projectPath: what.projectPath, model: launchModel, mode, permissionMode: mode, extraArgs: '' });
      closeOverlay('modal');
      showView('list');
    }, 'btn mode'),
  );
  append(body, resume ? null : el('h3', {}, '模型'), resume ? null : models, el('h3', {}, '执行模式（点击即启动）'),
    el('div', { class: 'modes' }, ...modes));
}

let launchModelsRedraw: (() => void) | null = null;

// The model list came: the new-session sheet, if it is up, shows it.
export function launchModelsChanged(): void {
  if (overlayOpen('modal')) launchModelsRedraw?.();
}

on('sessionList', (f) => {
  if (!S.shownProject || f.projectPath !== S.shownProject.path) return;
  S.projectSessions = Array.isArray(f.sessions) ? f.sessions : [];
  if (S.view === 'project') renderProject();
});

