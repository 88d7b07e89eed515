import { createStore, useStore } from './store';

// What the main area shows: the current project's pages, its sessions, the usage, the settings or
// the agent CLI's configuration or the artifact centre.
export type Page = 'project' | 'sessions' | 'usage' | 'settings' | 'agentconfig' | 'artifacts';

export const currentPage = createStore<Page>('project');

export function showPage(page: Page): void {
  currentPage.set(page);
}

export function usePage(): Page {
  return useStore(currentPage);
}
