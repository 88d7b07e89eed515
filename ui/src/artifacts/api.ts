import { invoke } from '../bridge';
import type { FilePreview } from '../files/api';
import { showPage } from '../state/page';
import { selectProject } from '../state/project';
import { createStore } from '../state/store';

// The artifact commands: one conversation's files straight from its brain folder, and the
// artifact centre over the backend's index.

export interface ArtifactItem {
  name: string;
  relPath: string;
  path: string;
  kind: 'markdown' | 'image' | 'text';
  summary: string;
  updatedAt: number;
  size: number;
  isScratch: boolean;
  requestFeedback: boolean;
  userFacing: boolean;
}

export interface ArtifactRow {
  source: string;
  missing: boolean;
  id: number;
  project: string;
  session: string;
  rel: string;
  kind: string;
  updated: number;
  size: number;
  summary: string;
  favorite: boolean;
}

export interface ArtifactVersion {
  captured: number;
  body: string;
}

export interface ArtifactOpenResult {
  preview: FilePreview | null;
  path: string | null;
  versions: ArtifactVersion[];
}

export type ArtifactAction = 'reveal' | 'copy' | 'reference' | 'jump';

export interface SearchFilter {
  query: string;
  project: string;
  kind: string;
  scratch: boolean;
  favorites: boolean;
}

// The row's own columns name it to the backend, which checks them again before anything.
const target = (row: ArtifactRow) => ({ project: row.project, session: row.session, source: row.source, rel: row.rel });

export const artifactsList = (sessionId: string) => invoke<ArtifactItem[]>('artifacts_list', { sessionId });
export const artifactsRead = (path: string, sessionId: string) => invoke<FilePreview>('artifacts_read', { path, sessionId });
// false: stopped by a cancel or a newer refresh; what was stored so far stays.
export const artifactRefresh = (scratch: boolean) => invoke<boolean>('artifact_refresh', { scratch });
export const artifactCancel = () => invoke<null>('artifact_cancel');
export const artifactSearch = (f: SearchFilter) => invoke<ArtifactRow[]>('artifact_search', { ...f });
export const artifactFavorite = (row: ArtifactRow, favorite: boolean) =>
  invoke<null>('artifact_favorite', { id: row.id, target: target(row), favorite });
export const artifactOpen = (row: ArtifactRow) => invoke<ArtifactOpenResult>('artifact_open', { id: row.id, target: target(row) });
export const artifactAction = (row: ArtifactRow, action: ArtifactAction, path: string | null) =>
  invoke<string | null>('artifact_action', { id: row.id, target: target(row), action, path });

// The conversation the sessions page should bring forward, set by a jump from elsewhere.
export const sessionFocus = createStore<string | null>(null);

export function jumpToSession(projectPath: string, sessionId: string): void {
  selectProject(projectPath);
  sessionFocus.set(sessionId);
  showPage('sessions');
}
