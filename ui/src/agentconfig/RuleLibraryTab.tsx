import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { configStore, useConfig, type Config } from '../state/config';
import { useCurrentProject } from '../state/project';
import { useAction } from '../lib/useAction';
import { isRecord, useForgetOnUnmount, useKeptState } from '../lib/kept';
import { sameValue, useLeave, useUnsaved } from '../lib/unsaved';
import { FieldError, OutcomeLine, fieldRefusal } from './Outcome';
import {
  RULE_NAME_BLANK,
  deleteRule,
  deleteRuleCategory,
  injectRule,
  libraryOf,
  saveRule,
  saveRuleCategory,
  type RuleItem,
} from './api';
import { Button, Input, Select, TextArea } from '../lib/controls';

const TRIGGERS: readonly (readonly [string, string])[] = [
  ['always_on', '始终生效'],
  ['model_decision', '按描述由模型决定'],
  ['glob', '匹配文件路径'],
  ['manual', '手动引用'],
];

const blankRule = (): RuleItem => ({
  id: crypto.randomUUID(),
  name: '',
  content: '',
  categoryId: null,
  trigger: 'always_on',
  description: '',
  globs: '',
  updatedAt: 0,
});

// The library of rule templates, grouped by category in the categories' order; a rule is edited
// here and injected into the current project as a file of its own.
export function RuleLibraryTab() {
  const config = useConfig();
  const project = useCurrentProject();
  const { rules, categories } = libraryOf(config);
  const [draft, setDraft] = useKeptState<RuleItem | null>('quelt.agentConfig.rule', null, (v): v is RuleItem | null =>
    v === null || (isRecord(v) && typeof v.id === 'string' && typeof v.name === 'string' && typeof v.content === 'string'));
  useForgetOnUnmount('quelt.agentConfig.rule');
  const [categoryName, setCategoryName] = useState('');
  const [categoryOrder, setCategoryOrder] = useState('0');
  const action = useAction(() => {});
  const nameRef = useRef<HTMLInputElement>(null);
  const leave = useLeave();
  // Unsaved: the draft differs from its stored rule, or from a blank one while it is new.
  const stored = draft && rules.find((r) => r.id === draft.id);
  const dirty = draft !== null && !sameValue({ ...draft, updatedAt: 0 }, { ...(stored ?? { ...blankRule(), id: draft.id }), updatedAt: 0 });
  useUnsaved('规则库中的规则', dirty, nameRef);
  const nameError = fieldRefusal(action.outcome, [RULE_NAME_BLANK]);

  useLayoutEffect(() => {
    if (draft && !draft.name) nameRef.current?.focus();
  }, [draft?.id]);
  useLayoutEffect(() => {
    if (nameError) nameRef.current?.focus();
  }, [nameError]);

  // Every library command answers with the whole configuration.
  const apply = (work: () => Promise<Config>, text: string) =>
    action.run(async () => {
      configStore.set(await work());
      return text;
    });

  const set = (patch: Partial<RuleItem>) => draft && setDraft({ ...draft, ...patch });

  const submitRule = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (!draft) return;
    void apply(() => saveRule(draft), `已保存规则「${draft.name}」`);
  };

  const addCategory = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    const order = Number.parseInt(categoryOrder, 10);
    if (!categoryName.trim() || !Number.isFinite(order)) {
      action.setOutcome({ ok: false, text: '请填写分类名称和整数排序值' });
      return;
    }
    void apply(
      () => saveRuleCategory({ id: crypto.randomUUID(), name: categoryName.trim(), order }),
      `已添加分类「${categoryName.trim()}」`,
    ).then((ok) => ok && setCategoryName(''));
  };

  const groups = [
    ...categories.map((c) => ({ id: c.id as string | null, name: c.name, order: c.order })),
    { id: null, name: '未分类', order: 0 },
  ].map((g) => ({
    ...g,
    rules: rules.filter((r) =>
      g.id === null ? !r.categoryId || !categories.some((c) => c.id === r.categoryId) : r.categoryId === g.id,
    ),
  }));

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="规则库">
        <div class="ac-toolbar">
          <Button onClick={() => leave(() => setDraft(blankRule()))}>
            新建规则
          </Button>
        </div>
        {groups.map((g) => (
          <div key={g.id ?? 'none'} class="ac-group" data-category={g.name}>
            <h2>
              {g.name}
              {g.id !== null && (
                <Button class="link"
                  aria-label={`删除分类 ${g.name}`}
                  disabled={action.busy}
                  onClick={() => void apply(() => deleteRuleCategory(g.id as string), `已删除分类「${g.name}」`)}
                >
                  删除分类
                </Button>
              )}
            </h2>
            {g.rules.length === 0 && <p class="muted">（无规则）</p>}
            <ul>
              {g.rules.map((r) => (
                <li key={r.id}>
                  <button
                    type="button"
                    class={draft?.id === r.id ? 'ac-item selected' : 'ac-item'}
                    onClick={() => draft?.id !== r.id && leave(() => setDraft({ ...r }))}
                  >
                    {r.name || '（未命名）'}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ))}
        <form class="ac-inline-form" onSubmit={addCategory} aria-label="添加分类">
          <Input aria-label="分类名称" placeholder="分类名称" value={categoryName} onInput={(e) => setCategoryName(e.currentTarget.value)} />
          <Input
            aria-label="排序"
            type="number"
            step={1}
            class="ac-narrow"
            value={categoryOrder}
            onInput={(e) => setCategoryOrder(e.currentTarget.value)}
          />
          <Button type="submit" disabled={action.busy}>
            添加分类
          </Button>
        </form>
      </section>
      <section class="ac-editor" aria-label="规则编辑">
        {!draft && <p class="muted">选择一条规则，或新建规则。</p>}
        {draft && (
          <form onSubmit={submitRule}>
            <label>
              名称
              <Input
                controlRef={nameRef}
                value={draft.name}
                aria-invalid={nameError ? true : undefined}
                aria-describedby={nameError ? 'rule-name-error' : undefined}
                onInput={(e) => set({ name: e.currentTarget.value })}
              />
            </label>
            <FieldError id="rule-name-error" text={nameError} />
            <label>
              分类
              <Select value={draft.categoryId ?? ''} onChange={(e) => set({ categoryId: e.currentTarget.value || null })}>
                <option value="">未分类</option>
                {categories.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </Select>
            </label>
            <label>
              触发方式
              <Select value={draft.trigger} onChange={(e) => set({ trigger: e.currentTarget.value })}>
                {TRIGGERS.map(([id, label]) => (
                  <option key={id} value={id}>
                    {label}（{id}）
                  </option>
                ))}
              </Select>
            </label>
            <label>
              描述
              <Input value={draft.description} onInput={(e) => set({ description: e.currentTarget.value })} />
            </label>
            <label>
              路径模式（逗号分隔）
              <Input value={draft.globs} onInput={(e) => set({ globs: e.currentTarget.value })} />
            </label>
            <label>
              内容
              <TextArea rows={12} value={draft.content} onInput={(e) => set({ content: e.currentTarget.value })} />
            </label>
            <div class="ac-actions">
              <Button type="submit" kind="primary" disabled={action.busy}>
                保存规则
              </Button>
              <Button
                disabled={action.busy || !project || !rules.some((r) => r.id === draft.id)}
                title={project ? undefined : '请先在左侧选择项目'}
                onClick={() =>
                  void action.run(async () => `已注入到项目：${await injectRule(project as string, draft.id)}.md`)
                }
              >
                注入到当前项目
              </Button>
              <Button
                kind="danger"
                disabled={action.busy || !rules.some((r) => r.id === draft.id)}
                onClick={() =>
                  void apply(() => deleteRule(draft.id), `已删除规则「${draft.name}」`).then((ok) => ok && setDraft(null))
                }
              >
                删除规则
              </Button>
            </div>
          </form>
        )}
        <OutcomeLine outcome={action.outcome} busy={action.busy} fieldError={nameError} />
      </section>
    </div>
  );
}
