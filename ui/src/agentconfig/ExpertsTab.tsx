import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { ModelPicker } from '../models/ModelPicker';
import { showPage } from '../state/page';
import { openTab } from '../terminal/tabs';
import { useAction } from '../lib/useAction';
import { joinPath } from '../lib/path';
import { useDraft, useLeave, useUnsaved } from '../lib/unsaved';
import { OutcomeLine } from './Outcome';
import {
  EXPERT_STALE,
  expertLaunchArg,
  expertsDelete,
  expertsList,
  expertsSave,
  expertsValidate,
  mcpList,
  skillsList,
  usableServers,
  type ExpertPreset,
  type Permission,
} from './api';
import { Button, EmptyState, Input, Select, TextArea } from '../lib/controls';

const PERMISSIONS: readonly (readonly [Permission, string])[] = [
  ['standard', '标准（standard）'],
  ['plan', '计划模式（plan）'],
  ['strict', '逐项审批（strict）'],
];

const blank = (): ExpertPreset => ({
  id: '',
  revision: '',
  name: '',
  workingDir: '.',
  prompt: '',
  model: '',
  skills: [],
  mcp: [],
  permission: 'standard',
  output: '',
});

// The folder the check resolves workingDir against: the project, or an absolute path as given.
const folderOf = (projectPath: string, workingDir: string) =>
  workingDir.startsWith('/') ? workingDir : workingDir.trim() === '' ? projectPath : joinPath(projectPath, workingDir);

// The offered names, then those the preset names that are not offered here, marked so that
// they can be unticked.
const withChosen = (offered: string[], chosen: string[]): [string, boolean][] => [
  ...offered.map((n): [string, boolean] => [n, true]),
  ...chosen.filter((n) => !offered.includes(n)).map((n): [string, boolean] => [n, false]),
];

const toggled = (list: string[], item: string, on: boolean) => (on ? [...list.filter((x) => x !== item), item] : list.filter((x) => x !== item));

// The current project's expert presets: edited with skills and MCP servers chosen from what is
// installed, checked against the disk, saved and deleted with the revision they were listed with,
// and started as an agy terminal.
export function ExpertsTab({ projectPath }: { projectPath: string }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => expertsList(projectPath), [projectPath, reload]);
  const edited = useDraft<ExpertPreset>(blank, `quelt.agentConfig.expert:${projectPath}`);
  const draft = edited.value;
  // Offered: what the check finds from the working folder, the same lists read from the same
  // place (skills and MCP servers of that folder and the global ones), usable ones only.
  const folder = folderOf(projectPath, draft.workingDir);
  const choices = useAsyncLoad(
    () =>
      Promise.all([skillsList(folder), mcpList(folder)]).then(([skills, mcp]) => ({
        skills: [...new Set(skills.filter((s) => s.enabled).map((s) => s.name))].sort(),
        mcp: [...usableServers(mcp)].filter(([, usable]) => usable).map(([name]) => name).sort(),
      })),
    [folder, reload],
  );
  const [stale, setStale] = useState(false);
  const action = useAction(() => setReload((n) => n + 1));
  const nameRef = useRef<HTMLInputElement>(null);
  const leave = useLeave();
  useUnsaved('专家', edited.dirty, nameRef);
  const edit = (preset: ExpertPreset) =>
    leave(() => {
      edited.load(preset);
      setStale(false);
      action.setOutcome(null);
      nameRef.current?.focus();
    });
  useLayoutEffect(() => nameRef.current?.focus(), []);

  // A change whose revision is outdated offers a reload in place of a blind retry.
  const change = (work: () => Promise<string>) =>
    action.run(async () => {
      setStale(false);
      try {
        return await work();
      } catch (error) {
        if (errorText(error) === EXPERT_STALE) setStale(true);
        throw error;
      }
    });

  const reloadListed = async () => {
    setStale(false);
    action.setOutcome(null);
    const fresh = await expertsList(projectPath).catch(() => null);
    setReload((n) => n + 1);
    const current = fresh?.find((e) => e.id === draft.id);
    edited.load(current ?? blank());
  };

  const startTerminal = (preset: ExpertPreset) => {
    openTab(projectPath, 'agy', undefined, undefined, [expertLaunchArg(preset)], `专家 · ${preset.name}`);
    showPage('project');
  };

  const set = (patch: Partial<ExpertPreset>) => edited.edit((d) => ({ ...d, ...patch }));

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="专家列表">
        <div class="ac-toolbar">
          <Button onClick={() => edit(blank())}>
            新建专家
          </Button>
        </div>
        {loaded.state === 'loading' && <p class="muted">正在读取专家…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && loaded.value.length === 0 && <EmptyState title="当前项目还没有专家。" />}
        {loaded.state === 'ready' && (
          <ul class="ac-rows">
            {loaded.value.map((e) => (
              <li key={e.id} class="ac-row" data-name={e.name}>
                <span class="ac-name">{e.name}</span>
                <span class="ac-tag">{e.permission}</span>
                <span class="muted ac-grow">{e.model || '默认模型'}</span>
                <Button onClick={() => edit(e)}>
                  编辑
                </Button>
                <Button onClick={() => startTerminal(e)} aria-label={`以专家 ${e.name} 启动终端`}>
                  启动终端
                </Button>
                <Button
                  kind="danger"
                  disabled={action.busy}
                  onClick={() => void change(() => expertsDelete(projectPath, e.id, e.revision).then(() => `已删除专家「${e.name}」`))}
                >
                  删除
                </Button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="ac-editor" aria-label="专家编辑">
        <form
          onSubmit={(ev) => {
            ev.preventDefault();
            void change(async () => {
              await expertsSave(projectPath, draft);
              // A new preset gets its id from the save: find it again by its name.
              const listed = await expertsList(projectPath);
              const saved = listed.find((e) => (draft.id ? e.id === draft.id : e.name.trim() === draft.name.trim()));
              if (saved) edited.load(saved);
              return `已保存专家「${draft.name.trim()}」`;
            });
          }}
        >
          <label>
            名称
            <Input controlRef={nameRef} value={draft.name} onInput={(e) => set({ name: e.currentTarget.value })} />
          </label>
          <label>
            工作目录（相对项目或绝对路径）
            <Input value={draft.workingDir} onInput={(e) => set({ workingDir: e.currentTarget.value })} />
          </label>
          <label>
            角色提示
            <TextArea rows={6} value={draft.prompt} onInput={(e) => set({ prompt: e.currentTarget.value })} />
          </label>
          <div class="ac-field">
            模型
            <ModelPicker id="expert-model" label="专家模型" value={draft.model} onChange={(model) => set({ model })} />
          </div>
          <label>
            权限
            <Select value={draft.permission} onChange={(e) => set({ permission: e.currentTarget.value as Permission })}>
              {PERMISSIONS.map(([value, text]) => (
                <option key={value} value={value}>
                  {text}
                </option>
              ))}
            </Select>
          </label>
          <label>
            输出格式
            <Input value={draft.output} onInput={(e) => set({ output: e.currentTarget.value })} />
          </label>
          {choices.state === 'loading' && <p class="muted">正在读取 Skills 与 MCP 服务器…</p>}
          {choices.state === 'failed' && <ErrorAlert>{choices.error}</ErrorAlert>}
          {choices.state === 'ready' && (
            <>
              <fieldset class="ac-choices">
                <legend>Skills</legend>
                {choices.value.skills.length === 0 && <span class="muted">此工作目录下没有已启用的 Skill。</span>}
                {withChosen(choices.value.skills, draft.skills).map(([name, offered]) => (
                  <label key={name} class="ac-check">
                    <input
                      type="checkbox"
                      aria-label={`Skill ${name}`}
                      checked={draft.skills.includes(name)}
                      onChange={(e) => set({ skills: toggled(draft.skills, name, e.currentTarget.checked) })}
                    />
                    {name}
                    {!offered && <span class="ac-unavailable">（此工作目录下不可用）</span>}
                  </label>
                ))}
              </fieldset>
              <fieldset class="ac-choices">
                <legend>MCP 服务器</legend>
                {choices.value.mcp.length === 0 && <span class="muted">此工作目录下没有可用的 MCP 服务器。</span>}
                {withChosen(choices.value.mcp, draft.mcp).map(([name, offered]) => (
                  <label key={name} class="ac-check">
                    <input
                      type="checkbox"
                      aria-label={`MCP 服务器 ${name}`}
                      checked={draft.mcp.includes(name)}
                      onChange={(e) => set({ mcp: toggled(draft.mcp, name, e.currentTarget.checked) })}
                    />
                    {name}
                    {!offered && <span class="ac-unavailable">（此工作目录下不可用）</span>}
                  </label>
                ))}
              </fieldset>
            </>
          )}
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存专家
            </Button>
            <Button
              disabled={action.busy}
              onClick={() =>
                void action.run(async () => {
                  const resolved = await expertsValidate(projectPath, draft);
                  return `校验通过，工作目录：${resolved.workingDir}`;
                })
              }
            >
              校验
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} />
        {stale && (
          <div class="ac-confirm" role="alertdialog" aria-label="专家已变更">
            <p>专家已在别处修改或删除。重新加载后再编辑。</p>
            <Button onClick={() => void reloadListed()}>
              重新加载
            </Button>
          </div>
        )}
      </section>
    </div>
  );
}
