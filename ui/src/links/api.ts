import { invoke } from '../bridge';
import type { Config } from '../state/config';

// The backend's link commands: a link found in a terminal, a web link, the editor hand-off and
// the trusted link folders.

export interface TerminalLinkPreview {
  path: string;
  startLine: number | null;
  endLine: number | null;
  readOnly: boolean;
}

export type EditorId = 'code' | 'cursor';

export const EDITORS: [EditorId, string][] = [
  ['code', 'VS Code'],
  ['cursor', 'Cursor'],
];

// null: handled by the backend (a folder opened, a file revealed) or cancelled by the user.
export const openTerminalLink = (projectPath: string, root: string, sessionId: string, target: string) =>
  invoke<TerminalLinkPreview | null>('open_terminal_link', { projectPath, root, sessionId, target });

export const openExternal = (url: string) => invoke<null>('open_external', { url });

export const openLinkEditor = (path: string, editor: EditorId, line: number | null) =>
  invoke<null>('open_link_editor', { path, editor, line });

// null asks for a folder to add; a text removes that entry. Answers the whole configuration.
export const trustedLinkDirectory = (remove: string | null) => invoke<Config>('trusted_link_directory', { remove });
