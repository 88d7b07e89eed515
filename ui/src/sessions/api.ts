// The session history commands as the backend answers them, and the small rules the pages share:
// which title to show, how a vault snippet's marks are read, what an export looks like.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

export interface SessionEntry {
  id: string;
  title: string;
  mtime: number;
  size: number;
  source: 'cli' | 'app';
  resumable: boolean;
  modelCallCount: number;
  totalTokens: number;
  empty: boolean;
}

export interface VaultHit {
  projectPath: string;
  sessionId: string;
  title: string;
  role: string;
  tsMs: number;
  snippet: string;
  mtime: number;
  resumable: boolean;
}

export interface SessionSearchHit {
  projectPath: string;
  sessionId: string;
  title: string;
  snippet: string;
  mtime: number;
  resumable: boolean;
}

export interface SessionMessage {
  role: 'user' | 'assistant' | 'tool';
  text: string;
  images?: string[];
}

export const listSessions = (projectPath: string) => invoke<SessionEntry[]>('list_sessions', { projectPath });
export const renameSession = (sessionId: string, title: string) => invoke<Config>('rename_session', { sessionId, title });
export const deleteSession = (projectPath: string, sessionId: string) =>
  invoke<null>('delete_session', { projectPath, sessionId });
export const compactSessions = () => invoke<string>('compact_sessions');
export const previewSession = (projectPath: string, sessionId: string) =>
  invoke<SessionMessage[]>('preview_session', { projectPath, sessionId });
export const sessionMeta = (projectPath: string, sessionId: string) =>
  invoke<{ model: string; thinking: boolean }>('session_meta', { projectPath, sessionId });
export const vaultSearch = (projectPath: string | null, query: string) =>
  invoke<VaultHit[]>('vault_search', { projectPath, query });
export const searchSessions = (projectPath: string | null, query: string) =>
  invoke<SessionSearchHit[]>('search_sessions', { projectPath, query });
export const copyText = (text: string) => invoke<null>('clipboard_set_text', { text });

// The user's own title wins over the one read from agy's data.
export function displayTitle(config: Config | null, id: string, title: string): string {
  const overrides = (config?.titleOverrides ?? {}) as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(overrides, id) ? overrides[id] : title;
}

// A file name made of the title: characters no file system takes become "_".
export function exportFileName(title: string): string {
  return Array.from(title.replace(/[\\/:*?"<>|]/g, '_')).slice(0, 60).join('') + '.md';
}

export interface SnippetPart {
  text: string;
  marked: boolean;
}

const ENTITIES: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

function unescape(text: string): string {
  return text.replace(/&(?:amp|lt|gt|quot|#39);/g, (e) => ENTITIES[e]);
}

// The vault escapes a snippet and adds only <b>…</b> around matches. Those two marks are the only
// markup read; everything else stays text, whatever the transcript held.
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let marked = false;
  for (const piece of snippet.split(/(<\/?b>)/)) {
    if (piece === '<b>') marked = true;
    else if (piece === '</b>') marked = false;
    else if (piece) parts.push({ text: unescape(piece), marked });
  }
  return parts;
}

// The same document export_session writes; there is no save dialog to hand it a path, so the
// page shows it to be copied.
export function sessionMarkdown(projectPath: string, sessionId: string, title: string, messages: SessionMessage[], now = new Date()): string {
  const time = now.toISOString().replace(/\.\d+Z$/, 'Z');
  let doc = `# ${title}\n\n- 项目：${projectPath}\n- 会话：${sessionId}\n- 导出时间：${time}\n\n---\n\n`;
  for (const m of messages) {
    if (m.role === 'user') doc += `## 用户\n\n${m.text}\n\n`;
    else if (m.role === 'assistant') doc += `## Antigravity\n\n${m.text}\n\n`;
    else doc += `> 工具调用：${m.text}\n\n`;
  }
  return doc;
}
