import { keepStore } from '../lib/kept';
import { createStore, useStore } from './store';

// What the main area shows: the current project's pages, its sessions, the usage, the settings or
// the agent CLI's configuration, the artifact centre, the project memory, the task centre, the
// review inbox, image generation, evolution, the prototype workbench or the agy account.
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
  | 'accounts';

export const currentPage = createStore<Page>('project');
const PAGES: readonly Page[] = ['project', 'sessions', 'usage', 'settings', 'agentconfig', 'artifacts', 'memory', 'tasks', 'review', 'imagen', 'evolution', 'sketch', 'accounts'];
keepStore(currentPage, 'quelt.currentPage', (v): v is Page => PAGES.includes(v as Page));

export function showPage(page: Page): void {
  currentPage.set(page);
}

export function usePage(): Page {
  return useStore(currentPage);
}
