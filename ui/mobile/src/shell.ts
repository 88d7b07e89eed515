// The page's frame that every part uses: which view is shown, the status bar, the overlays and the
// terminal's input field. What a view draws is handed in by views.ts, the one module above them all,
// so the parts below it switch views without importing it.
import { byId, button, clear, el, say } from './dom';
import { S, type View } from './state';

export const VIEWS: View[] = ['connect', 'list', 'project', 'term', 'tunnel', 'remote', 'files'];
export const OVERLAYS = ['modal', 'histview', 'fileview', 'editview', 'diffview'];

let drawView: (view: View) => void = () => {};

export function setViewDrawer(draw: (view: View) => void): void {
  drawView = draw;
}

function layout(): void {
  const app = byId('app');
  const grid = S.wide && S.view !== 'connect';
  app.classList.toggle('wide', grid);
  for (const v of VIEWS) {
    const node = byId(v + 'View');
    node.hidden = v === 'list' ? !(S.view === 'list' || grid) : S.view !== v;
  }
  byId('stageEmpty').hidden = !(grid && S.view === 'list');
  byId('stage').hidden = !grid && S.view === 'list';
}

export function showView(view: View): void {
  S.view = view;
  layout();
  drawView(view);
}

export function showBar(text: string): void {
  const bar = byId('bar');
  bar.textContent = text;
  bar.hidden = false;
}

export function hideBar(): void {
  byId('bar').hidden = true;
}

// ---- Overlays -------------------------------------------------------------------------------

export function openOverlay(id: string, title: string, actions: HTMLElement[] = [], onClose?: () => void): HTMLElement {
  const node = byId(id);
  const body = el('div', { class: 'panel-body' });
  clear(
    node,
    el('div', { class: 'panel', role: 'dialog', 'aria-label': title },
      el('div', { class: 'panel-head' }, el('h2', {}, title), ...actions,
        button('关闭', () => closeOverlay(id), 'btn ghost close')),
      body,
    ),
  );
  (node as HTMLElement & { onClosed?: () => void }).onClosed = onClose;
  node.hidden = false;
  return body;
}

export function overlayOpen(id: string): boolean {
  return !byId(id).hidden;
}

export function closeOverlay(id: string): void {
  const node = byId(id) as HTMLElement & { onClosed?: () => void };
  if (node.hidden) return;
  node.hidden = true;
  clear(node);
  const done = node.onClosed;
  node.onClosed = undefined;
  done?.();
}

export function closeOverlays(): void {
  for (const id of OVERLAYS) closeOverlay(id);
}

// ---- The mirrored session -------------------------------------------------------------------

export function needTab(): boolean {
  if (S.attachedTab) return true;
  say('请先进入一个会话');
  return false;
}

// The terminal view's text field (built with the layout).
export function termInput(): HTMLInputElement {
  return byId<HTMLInputElement>('termInput');
}
