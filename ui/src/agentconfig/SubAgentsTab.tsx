import { useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { ModelPicker } from '../models/ModelPicker';
import { useAction } from '../lib/useAction';
import { useDraft, useLeave, useUnsaved } from '../lib/unsaved';
import { OutcomeLine, ScopeSelect } from './Outcome';
import {
  AGENT_TOOLS,
  agentsBuiltinList,
  agentsDelete,
  agentsList,
  agentsSave,
  agentsSetModel,
  type AgentInfo,
  type AgentSave,
  type Scope,
} from './api';
import { Button, EmptyState, Input, TextArea } from '../lib/controls';

const blank = (scope: Scope): AgentSave => ({
  scope,
  projectPath: null,
  existingPath: null,
  name: '',
  description: '',
  model: '',
  mainAgent: false,
  subagent: true,
  tools: [],
  prompt: '',
});

// One listed agent: its model changed in place, or the agent opened in the editor or deleted.
function AgentRow({ agent, busy, onEdit, run }: { agent: AgentInfo; busy: boolean; onEdit: () => void; run: (w: () => Promise<string>) => void }) {
  const [model, setModel] = useState(agent.model);
  return (
    <li class="ac-row" data-name={agent.name}>
      <span class="ac-tag">{agent.scope === 'global' ? '全局' : '项目'}</span>
      <span class="ac-name">{agent.name}</span>
      <span class="muted ac-grow" title={agent.path}>
        {agent.description}
      </span>
      <ModelPicker id={`agent-model-${agent.scope}-${agent.name}`} label={`子代理 ${agent.name} 模型`} value={model} onChange={setModel} placeholder="inherit" />
      <Button
        disabled={busy || model.trim() === agent.model}
        onClick={() => run(() => agentsSetModel(agent.path, model).then(() => `已将「${agent.name}」的模型改为 ${model.trim() || 'inherit'}`))}
      >
        更改模型
      </Button>
      <Button onClick={onEdit}>
        编辑
      </Button>
      <Button kind="danger" disabled={busy} onClick={() => run(() => agentsDelete(agent.path).then(() => `已删除子代理「${agent.name}」`))}>
        删除
      </Button>
    </li>
  );
}

// Sub-agents of both scopes beside the read-only built-in ones: created and edited as front
// matter and prompt, their model changed in place, deleted.
export function SubAgentsTab({ projectPath }: { projectPath: string | null }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => agentsList(projectPath), [projectPath, reload]);
  const builtins = useAsyncLoad(() => agentsBuiltinList(), []);
  const edited = useDraft<AgentSave>(() => blank(projectPath ? 'project' : 'global'), `quelt.agentConfig.subagent:${projectPath ?? ''}`);
  const draft = edited.value;
  const action = useAction(() => setReload((n) => n + 1));
  const nameRef = useRef<HTMLInputElement>(null);
  const scopeOf = (s: Scope): Scope => (s === 'project' && !projectPath ? 'global' : s);
  const set = (patch: Partial<AgentSave>) => edited.edit((d) => ({ ...d, ...patch }));
  const leave = useLeave();
  useUnsaved('子代理', edited.dirty, nameRef);
  const run = (work: () => Promise<string>) => void action.run(work);

  const edit = (a: AgentInfo) => {
    const { scope, name, description, model, mainAgent, subagent, tools, prompt } = a;
    leave(() => {
      edited.load({ scope, projectPath, existingPath: a.path, name, description, model, mainAgent, subagent, tools, prompt });
      action.setOutcome(null);
      nameRef.current?.focus();
    });
  };

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="子代理">
        <div class="ac-toolbar">
          <Button
            onClick={() =>
              leave(() => {
                edited.load(blank(projectPath ? 'project' : 'global'));
                nameRef.current?.focus();
              })
            }
          >
            新建子代理
          </Button>
        </div>
        {loaded.state === 'loading' && <p class="muted">正在读取子代理…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && loaded.value.length === 0 && <EmptyState title="还没有自定义子代理。" />}
        {loaded.state === 'ready' && (
          <ul class="ac-rows">
            {loaded.value.map((a) => (
              <AgentRow key={`${a.path}/${a.model}`} agent={a} busy={action.busy} onEdit={() => edit(a)} run={run} />
            ))}
          </ul>
        )}
        <div class="ac-group" aria-label="内置代理" role="group">
          <h2>内置代理（只读）</h2>
          {builtins.state === 'failed' && <ErrorAlert>{builtins.error}</ErrorAlert>}
          {builtins.state === 'ready' && (
            <ul>
              {builtins.value.map((b) => (
                <li key={b.name} class="ac-row" data-name={b.name}>
                  <span class="ac-name">{b.name}</span>
                  <span class="muted ac-grow">{b.description}</span>
                  <span class="ac-tag">{b.defaultModel}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      </section>
      <section class="ac-editor" aria-label="子代理编辑">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              const path = await agentsSave({ ...draft, scope: scopeOf(draft.scope), projectPath });
              edited.load({ ...draft, existingPath: path });
              return `已保存：${path}`;
            });
          }}
        >
          {!draft.existingPath && <ScopeSelect scope={scopeOf(draft.scope)} hasProject={projectPath !== null} onChange={(scope) => set({ scope })} />}
          {draft.existingPath && <p class="muted ac-path">{draft.existingPath}</p>}
          <label>
            名称（小写字母、数字、连字符）
            <Input controlRef={nameRef} value={draft.name} onInput={(e) => set({ name: e.currentTarget.value })} />
          </label>
          <label>
            描述
            <Input value={draft.description} onInput={(e) => set({ description: e.currentTarget.value })} />
          </label>
          <div class="ac-field">
            模型
            <ModelPicker id="subagent-model" label="子代理模型" value={draft.model} onChange={(model) => set({ model })} placeholder="inherit" />
          </div>
          <fieldset class="ac-choices">
            <legend>角色</legend>
            <label class="ac-check">
              <input type="checkbox" checked={draft.mainAgent} onChange={(e) => set({ mainAgent: e.currentTarget.checked })} />
              可作为主代理（mainAgent）
            </label>
            <label class="ac-check">
              <input type="checkbox" checked={draft.subagent} onChange={(e) => set({ subagent: e.currentTarget.checked })} />
              可作为子代理调用（subagent）
            </label>
          </fieldset>
          <fieldset class="ac-choices">
            <legend>可用工具（不选则不限制）</legend>
            {AGENT_TOOLS.map((tool) => (
              <label key={tool} class="ac-check">
                <input
                  type="checkbox"
                  aria-label={`工具 ${tool}`}
                  checked={draft.tools.includes(tool)}
                  onChange={(e) =>
                    set({ tools: e.currentTarget.checked ? [...draft.tools, tool] : draft.tools.filter((t) => t !== tool) })
                  }
                />
                {tool}
              </label>
            ))}
          </fieldset>
          <label>
            系统提示（留空使用默认）
            <TextArea rows={8} value={draft.prompt} onInput={(e) => set({ prompt: e.currentTarget.value })} />
          </label>
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存子代理
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} />
      </section>
    </div>
  );
}
