import { keepStore } from '../lib/kept';
import { createStore, useStore } from './store';

// What the main area shows: the current project's pages, its sessions, the usage, the settings or
// the agent CLI's configuration, the artifact centre, the project memory, the task centre, the
// review inbox, image generation, evolution, the prototype workbench, the tunnels or the agy account.
export type Page =
  | 'project'
  | 'sessions'
  | 'usage'
  | 'settings'
  | 'agentconfig'
  | 'artifacts'
  | 'memory'
  | 'tasks'
  | 'review'
  | 'imagen'
  | 'evolution'
  | 'sketch'
  | 'tunnel'
  | 'accounts';

export const currentPage = createStore<Page>('project');
const PAGES: readonly Page[] = ['project', 'sessions', 'usage', 'settings', 'agentconfig', 'artifacts', 'memory', 'tasks', 'review', 'imagen', 'evolution', 'sketch', 'tunnel', 'accounts'];
keepStore(currentPage, 'quelt.currentPage', (v): v is Page => PAGES.includes(v as Page));

// A page holding unsaved edits asks before another replaces it; `then` runs once the user agrees.
type LeaveGuard = (then: () => void) => void;
let leaveGuard: LeaveGuard | null = null;

export function guardPageLeave(guard: LeaveGuard): () => void {
  leaveGuard = guard;
  return () => {
    if (leaveGuard === guard) leaveGuard = null;
  };
}

export function showPage(page: Page): void {
  if (page === currentPage.get()) return;
  const go = () => currentPage.set(page);
  if (leaveGuard) leaveGuard(go);
  else go();
}

// The settings page is fetched when first shown: focus the control once it is there.
export function showSetting(controlId: string): void {
  showPage('settings');
  const deadline = Date.now() + 5000;
  const tryFocus = () => {
    const control = document.getElementById(controlId);
    if (control) {
      control.scrollIntoView({ block: 'center' });
      control.focus();
    } else if (Date.now() < deadline) {
      requestAnimationFrame(tryFocus);
    }
  };
  requestAnimationFrame(tryFocus);
}

export function usePage(): Page {
  return useStore(currentPage);
}
