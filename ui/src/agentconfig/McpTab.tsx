import { useState } from 'preact/hooks';
import { useKeptState } from '../lib/kept';
import { ErrorAlert } from '../lib/ErrorAlert';
import { shellWords } from '../lib/shell';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { JsonField, useEntryDraft } from './EntryDraft';
import { OutcomeLine, ScopeSelect, Switch } from './Outcome';
import { MCP_ENTRY_REFUSALS, serverCanStart, mcpDelete, mcpList, mcpSave, mcpSetDisabled, type McpServers, isScope, type Scope } from './api';
import { Button, Input } from '../lib/controls';

const TEMPLATE = '{\n  "command": "",\n  "args": []\n}';

function summary(entry: Record<string, unknown>): string {
  const where = entry.command ?? entry.serverUrl ?? entry.url;
  const args = Array.isArray(entry.args) ? ` ${shellWords(entry.args.map(String))}` : '';
  return typeof where === 'string' ? where + args : '';
}

// The MCP servers of the global and the project's mcp_config.json; an entry is edited as JSON.
export function McpTab({ projectPath }: { projectPath: string | null }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => mcpList(projectPath), [projectPath, reload]);
  const [scope, setScope] = useKeptState<Scope>(`quelt.agentConfig.mcp.scope:${projectPath ?? ''}`, projectPath ? 'project' : 'global', isScope);
  const action = useAction(() => setReload((n) => n + 1));
  const editor = useEntryDraft('MCP 服务器配置', TEMPLATE, action.outcome, MCP_ENTRY_REFUSALS, `quelt.agentConfig.mcp.draft:${projectPath ?? ''}`);
  const { name, json, setName, leave, jsonError } = editor;
  const effective: Scope = scope === 'project' && !projectPath ? 'global' : scope;

  const list = (title: string, of: Scope, servers: McpServers) => (
    <div class="ac-group" aria-label={title} role="region">
      <h2>{title}</h2>
      {Object.keys(servers).length === 0 && <p class="muted">（无服务器）</p>}
      <ul class="ac-rows">
        {Object.entries(servers).map(([server, entry]) => (
          <li key={server} class="ac-row" data-name={server}>
            <span class="ac-name">{server}</span>
            <span class="muted ac-grow">{summary(entry)}</span>
            {!serverCanStart(entry) && <span class="ac-tag ac-unavailable">缺少启动方式，无法启动</span>}
            <Switch
              checked={entry.disabled !== true}
              label={`启用 MCP 服务器 ${server}`}
              disabled={action.busy}
              onChange={(on) => void action.run(() => mcpSetDisabled(of, projectPath, server, !on).then(() => ''))}
            />
            <Button
              onClick={() =>
                leave(() => {
                  setScope(of);
                  editor.load(server, JSON.stringify(entry, null, 2));
                })
              }
            >
              编辑
            </Button>
            <Button
              kind="danger"
              disabled={action.busy}
              onClick={() => void action.run(() => mcpDelete(of, projectPath, server).then(() => `已删除 ${server}`))}
            >
              删除
            </Button>
          </li>
        ))}
      </ul>
    </div>
  );

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="MCP 服务器">
        {loaded.state === 'loading' && <p class="muted">正在读取 MCP 配置…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && list('全局', 'global', loaded.value.global)}
        {loaded.state === 'ready' && projectPath && list('当前项目', 'project', loaded.value.project)}
      </section>
      <section class="ac-editor" aria-label="MCP 服务器编辑">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              await mcpSave(effective, projectPath, name, json);
              editor.load(name, json);
              return `已保存 ${name.trim()}`;
            });
          }}
        >
          <ScopeSelect scope={effective} hasProject={projectPath !== null} onChange={setScope} />
          <label>
            服务器名称
            <Input value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </label>
          <JsonField label="配置（JSON）" rows={12} errorId="mcp-json-error" entry={editor} />
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存服务器
            </Button>
            <Button
              onClick={() => editor.load('', TEMPLATE)}
            >
              清空
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} fieldError={jsonError} />
      </section>
    </div>
  );
}
