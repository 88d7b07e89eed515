// A small agy data folder under a backend's HOME, as the agy CLI leaves it: the summaries
// database (made with the sqlite3 tool), one transcript per conversation and, for the ones the
// CLI can resume, a conversation file.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const userLine = (content, extra = {}) =>
  JSON.stringify({ source: 'USER_EXPLICIT', type: 'USER_INPUT', content, ...extra });
export const assistantLine = (content, extra = {}) =>
  JSON.stringify({ source: 'MODEL', type: 'PLANNER_RESPONSE', content, ...extra });
// A model call's record: the tokens and cost the CLI noted for it.
export const modelLine = (model, tokens, createdAt) =>
  JSON.stringify({ source: 'MODEL', type: 'GENERIC', content: '', model, created_at: createdAt, ...tokens });

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// conversations: [{ id, title, preview, lastModified, lines: [text], resumable }], all of the
// CLI's own root and of one project folder.
export function writeAgyData(home, project, conversations) {
  const root = join(home, '.gemini', 'antigravity-cli');
  mkdirSync(join(root, 'conversations'), { recursive: true });
  const rows = conversations.map(
    (c) =>
      `INSERT INTO conversation_summaries VALUES (${[c.id, c.title ?? '', c.preview ?? '', c.lastModified ?? '',
        JSON.stringify([`file://${project}`]), ''].map(quote).join(', ')}, 0, NULL);`,
  );
  const sql = [
    'CREATE TABLE conversation_summaries (conversation_id, title, preview, last_modified_time, workspace_uris, ' +
      'app_data_dir, nesting_depth, parent_conversation_id);',
    ...rows,
  ].join('\n');
  execFileSync('sqlite3', [join(root, 'conversation_summaries.db')], { input: sql });
  for (const c of conversations) {
    const logs = join(root, 'brain', c.id, '.system_generated', 'logs');
    mkdirSync(logs, { recursive: true });
    writeFileSync(join(logs, 'transcript.jsonl'), c.lines.map((l) => l + '\n').join(''));
    if (c.resumable) writeFileSync(join(root, 'conversations', `${c.id}.db`), 'x');
  }
  return root;
}
