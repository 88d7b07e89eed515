import { useState } from 'preact/hooks';
import { useKeptState } from '../lib/kept';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { JsonField, useEntryDraft } from './EntryDraft';
import { OutcomeLine, ScopeSelect, Switch } from './Outcome';
import { HOOK_DEFINITION_REFUSALS, hooksDelete, hooksList, hooksSave, hooksSetEnabled, type HookInfo, isScope, type Scope } from './api';
import { Button, Input } from '../lib/controls';

const TEMPLATE = '{\n  "enabled": true,\n  "Stop": []\n}';

// The named hook definitions of both hooks.json files as raw JSON. The application's own set is
// shown read-only: the settings page installs and removes it.
export function HooksTab({ projectPath }: { projectPath: string | null }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => hooksList(projectPath), [projectPath, reload]);
  const [scope, setScope] = useKeptState<Scope>(`quelt.agentConfig.hooks.scope:${projectPath ?? ''}`, 'global', isScope);
  const action = useAction(() => setReload((n) => n + 1));
  const editor = useEntryDraft('Hook 定义', TEMPLATE, action.outcome, HOOK_DEFINITION_REFUSALS, `quelt.agentConfig.hooks.draft:${projectPath ?? ''}`);
  const { name, json, setName, leave, jsonError } = editor;
  const effective: Scope = scope === 'project' && !projectPath ? 'global' : scope;

  const list = (title: string, path: string, hooks: HookInfo[]) => (
    <div class="ac-group" aria-label={title} role="region">
      <h2>
        {title} <span class="muted ac-path">{path}</span>
      </h2>
      {hooks.length === 0 && <p class="muted">（无 Hook）</p>}
      <ul class="ac-rows">
        {hooks.map((h) => (
          <li key={h.name} class="ac-row" data-name={h.name}>
            <span class="ac-name">{h.name}</span>
            <span class="muted ac-grow">{h.events.join('、') || '（无事件）'}</span>
            {h.readonly ? (
              <span class="ac-tag">内置（只读）</span>
            ) : (
              <>
                <Switch
                  checked={h.enabled}
                  label={`启用 Hook ${h.name}`}
                  disabled={action.busy}
                  onChange={(on) => void action.run(() => hooksSetEnabled(h.scope, projectPath, h.name, on).then(() => ''))}
                />
                <Button
                  onClick={() =>
                    leave(() => {
                      setScope(h.scope);
                      editor.load(h.name, h.rawJson);
                    })
                  }
                >
                  编辑
                </Button>
                <Button
                  kind="danger"
                  disabled={action.busy}
                  onClick={() => void action.run(() => hooksDelete(h.scope, projectPath, h.name).then(() => `已删除 ${h.name}`))}
                >
                  删除
                </Button>
              </>
            )}
          </li>
        ))}
      </ul>
    </div>
  );

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="Hooks">
        {loaded.state === 'loading' && <p class="muted">正在读取 hooks.json…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && list('全局', loaded.value.globalPath, loaded.value.global)}
        {loaded.state === 'ready' && loaded.value.projectPath && list('当前项目', loaded.value.projectPath, loaded.value.project)}
      </section>
      <section class="ac-editor" aria-label="Hook 编辑">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              await hooksSave(effective, projectPath, name, json);
              editor.load(name, json);
              return `已保存 Hook「${name.trim()}」`;
            });
          }}
        >
          <ScopeSelect scope={effective} hasProject={projectPath !== null} onChange={setScope} />
          <label>
            Hook 名称
            <Input value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </label>
          <JsonField label="定义（JSON）" rows={14} errorId="hook-json-error" entry={editor} />
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存 Hook
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} fieldError={jsonError} />
      </section>
    </div>
  );
}
