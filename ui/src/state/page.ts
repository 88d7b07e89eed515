import { createStore, useStore } from './store';

// What the main area shows: the current project's pages, its sessions, the usage, the settings or
// the agent CLI's configuration, the artifact centre or the project memory.
export type Page = 'project' | 'sessions' | 'usage' | 'settings' | 'agentconfig' | 'artifacts' | 'memory';

export const currentPage = createStore<Page>('project');

export function showPage(page: Page): void {
  currentPage.set(page);
}

export function usePage(): Page {
  return useStore(currentPage);
}
