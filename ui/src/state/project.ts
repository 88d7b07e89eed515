import { configStore } from './config';
import { keepStore } from '../lib/kept';
import { createStore, useStore } from './store';

// The project the pages work on: the path of a registered project, or null.
export const currentProject = createStore<string | null>(null);
// A reload of the page comes back to the same project.
keepStore(currentProject, 'quelt.currentProject', (v): v is string | null => v === null || typeof v === 'string');

export function selectProject(path: string | null): void {
  currentProject.set(path);
}

export function useCurrentProject(): string | null {
  return useStore(currentProject);
}

// A project that leaves the configuration (removed here or elsewhere) stops being current.
configStore.subscribe((config) => {
  const path = currentProject.get();
  if (path !== null && config && !config.projects.some((p) => p.path === path)) currentProject.set(null);
});
