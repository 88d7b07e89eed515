import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, openDialog } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { useDraft, useLeave, useUnsaved } from '../lib/unsaved';
import { OutcomeLine, ScopeSelect, Switch } from './Outcome';
import { EXISTS_PREFIX, skillsDelete, skillsImportDir, skillsList, skillsSave, skillsSetEnabled, type Scope } from './api';
import { Button, EmptyState, Input, TextArea } from '../lib/controls';

type Draft = { scope: Scope; name: string; description: string; body: string };

// The skills of both scopes: edited as name, description and body, switched, deleted, or
// imported whole from a folder.
export function SkillsTab({ projectPath }: { projectPath: string | null }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => skillsList(projectPath), [projectPath, reload]);
  const initialScope: Scope = projectPath ? 'project' : 'global';
  const edited = useDraft<Draft>(() => ({ scope: initialScope, name: '', description: '', body: '' }), `quelt.agentConfig.skill:${projectPath ?? ''}`);
  const draft = edited.value;
  const setDraft = (d: Draft) => edited.edit(() => d);
  const nameRef = useRef<HTMLInputElement>(null);
  const leave = useLeave();
  useUnsaved('Skill', edited.dirty, nameRef);
  const [importScope, setImportScope] = useState<Scope>(initialScope);
  const [replace, setReplace] = useState<{ name: string; srcDir: string; scope: Scope } | null>(null);
  const action = useAction(() => setReload((n) => n + 1));
  const replaceRef = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => replaceRef.current?.focus(), [replace]);
  const scopeOf = (s: Scope): Scope => (s === 'project' && !projectPath ? 'global' : s);

  const runImport = (scope: Scope, srcDir: string, overwrite: boolean) =>
    action.run(async () => {
      setReplace(null);
      try {
        const info = await skillsImportDir(scope, projectPath, srcDir, overwrite);
        return `已导入 Skill「${info.name}」`;
      } catch (error) {
        const text = errorText(error);
        if (!text.startsWith(EXISTS_PREFIX)) throw error;
        setReplace({ name: text.slice(EXISTS_PREFIX.length), srcDir, scope });
      }
    });

  const pickFolder = async () => {
    action.setOutcome(null);
    const srcDir = await openDialog({ directory: true, title: '选择 Skill 文件夹' });
    if (srcDir) await runImport(scopeOf(importScope), srcDir, false);
  };

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="Skills">
        <div class="ac-toolbar">
          <ScopeSelect scope={scopeOf(importScope)} hasProject={projectPath !== null} onChange={setImportScope} />
          <Button disabled={action.busy} onClick={() => void pickFolder()}>
            导入文件夹…
          </Button>
        </div>
        {replace && (
          <div class="ac-confirm" role="alertdialog" aria-label="替换 Skill">
            <p>已存在同名 Skill「{replace.name}」，是否替换？原有的启用与停用副本都会被删除。</p>
            <div class="ac-actions">
              <Button
                controlRef={replaceRef} kind="danger"
                onClick={() => void runImport(replace.scope, replace.srcDir, true)}
              >
                替换
              </Button>
              <Button onClick={() => setReplace(null)}>
                取消
              </Button>
            </div>
          </div>
        )}
        {loaded.state === 'loading' && <p class="muted">正在读取 Skills…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && loaded.value.length === 0 && <EmptyState title="还没有 Skill。" />}
        {loaded.state === 'ready' && (
          <ul class="ac-rows">
            {loaded.value.map((s) => (
              <li key={`${s.scope}/${s.name}/${s.enabled}`} class="ac-row" data-name={s.name}>
                <span class="ac-tag">{s.scope === 'global' ? '全局' : '项目'}</span>
                <span class="ac-name">{s.name}</span>
                <span class="muted ac-grow">{s.description}</span>
                <Switch
                  checked={s.enabled}
                  label={`启用 Skill ${s.name}`}
                  disabled={action.busy}
                  onChange={(on) => void action.run(() => skillsSetEnabled(s.scope, projectPath, s.name, on).then(() => ''))}
                />
                <Button
                  onClick={() => leave(() => edited.load({ scope: s.scope, name: s.name, description: s.description, body: s.body }))}
                >
                  编辑
                </Button>
                <Button
                  kind="danger"
                  disabled={action.busy}
                  onClick={() => void action.run(() => skillsDelete(s.scope, projectPath, s.name).then(() => `已删除 ${s.name}`))}
                >
                  删除
                </Button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="ac-editor" aria-label="Skill 编辑">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              const path = await skillsSave(scopeOf(draft.scope), projectPath, draft.name, draft.description, draft.body);
              edited.load(draft);
              return `已保存：${path}`;
            });
          }}
        >
          <ScopeSelect scope={scopeOf(draft.scope)} hasProject={projectPath !== null} onChange={(scope) => setDraft({ ...draft, scope })} />
          <label>
            名称（小写字母、数字、连字符）
            <Input controlRef={nameRef} value={draft.name} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} />
          </label>
          <label>
            描述
            <Input value={draft.description} onInput={(e) => setDraft({ ...draft, description: e.currentTarget.value })} />
          </label>
          <label>
            正文
            <TextArea rows={12} value={draft.body} onInput={(e) => setDraft({ ...draft, body: e.currentTarget.value })} />
          </label>
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存 Skill
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} />
      </section>
    </div>
  );
}
