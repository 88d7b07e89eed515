import { lazyComponent } from './lib/lazy';
import { useCurrentProject } from './state/project';

// The parts of the window that the first screen does not show, each fetched when first shown.
// A new page goes here the same way, and the frame imports it from here.
export const SettingsPage = lazyComponent(() => import('./settings/SettingsPage').then((m) => m.SettingsPage));
export const SessionsPage = lazyComponent(() => import('./sessions/SessionsPage').then((m) => m.SessionsPage));
export const UsagePage = lazyComponent(() => import('./usage/UsagePage').then((m) => m.UsagePage));
export const AgentConfigPage = lazyComponent(() => import('./agentconfig/AgentConfigPage').then((m) => m.AgentConfigPage));
export const ArtifactCentrePage = lazyComponent(() =>
  import('./artifacts/ArtifactCentrePage').then((m) => m.ArtifactCentrePage),
);

export const AutoTaskPage = lazyComponent(() => import('./delivery/AutoTaskPage').then((m) => m.AutoTaskPage));
export const MemoryPage = lazyComponent(() => import('./memory/MemoryPage').then((m) => m.MemoryPage));
export const TaskCentrePage = lazyComponent(() => import('./delivery/TaskCentrePage').then((m) => m.TaskCentrePage));
export const AccountsPage = lazyComponent(() => import('./accounts/AccountsPage').then((m) => m.AccountsPage));
export const ReviewInboxPage = lazyComponent(() => import('./review/ReviewInboxPage').then((m) => m.ReviewInboxPage));
export const ImagenPage = lazyComponent(() => import('./imagen/ImagenPage').then((m) => m.ImagenPage));
export const EvolutionPage = lazyComponent(() => import('./evolution/EvolutionPage').then((m) => m.EvolutionPage));
export const SketchPage = lazyComponent(() => import('./sketch/SketchPage').then((m) => m.SketchPage));

// The terminal's view and xterm.js: fetched right after the first screen (see main.tsx).
export const TerminalView = lazyComponent(() => import('./terminal/TerminalView').then((m) => m.TerminalView));

const Workspace = lazyComponent(() => import('./files/Workspace').then((m) => m.CurrentWorkspace));

// The files of the current project: fetched once a project is picked.
export function CurrentWorkspace() {
  return useCurrentProject() === null ? null : <Workspace />;
}

const IndexPanelPart = lazyComponent(() => import('./index/IndexPanel').then((m) => m.IndexPanel));

// The current project's code index: fetched once a project is picked.
export function CurrentIndexPanel() {
  return useCurrentProject() === null ? null : <IndexPanelPart />;
}
