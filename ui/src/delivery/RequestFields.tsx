import type { ComponentChildren, Ref } from 'preact';
import { CommandsEditor } from '../lib/CommandsEditor';
import { ModelPicker } from '../models/ModelPicker';
import type { Engine } from './api';
import type { TaskField } from './start_refusal';
import { ENGINE_LABELS } from './tasks';
import { Select, TextArea } from '../lib/controls';

// The editable parts of a delivery request as the form holds them: scope and acceptance as text
// with one entry a line.
export interface RequestValues {
  goal: string;
  scope: string;
  commands: string[][];
  acceptance: string;
  codingEngine: Engine;
  reviewEngine: Engine;
  codingModel: string;
  reviewModel: string;
}

export type RequestSetters = { [K in keyof RequestValues]: (value: RequestValues[K]) => void };

// The non-blank lines of a text field, trimmed.
export const requestLines = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

// A command's blank trailing fields are not arguments.
export const commandArgvs = (commands: string[][]) =>
  commands.map((argv) => {
    const out = [...argv];
    while (out.length > 0 && out[out.length - 1] === '') out.pop();
    return out;
  });

// The request's fields, from the goal to the models. `refusal(field)` is shown under the field a
// refused request names; `idPrefix` keeps the model pickers' ids apart when two forms are shown.
export function RequestFields({
  values,
  set,
  goalRef,
  refusal = () => null,
  invalid = () => undefined,
  idPrefix = 'auto-task',
}: {
  values: RequestValues;
  set: RequestSetters;
  goalRef?: Ref<HTMLTextAreaElement>;
  refusal?: (field: TaskField) => ComponentChildren;
  invalid?: (field: TaskField) => true | undefined;
  idPrefix?: string;
}) {
  return (
    <>
      <label>
        任务目标
        <TextArea
          controlRef={goalRef}
          rows={3}
          value={values.goal}
          data-field="goal"
          aria-invalid={invalid('goal')}
          onInput={(e) => set.goal(e.currentTarget.value)}
        />
      </label>
      {refusal('goal')}
      <label>
        允许改动路径（每行一个，目录以 / 结尾）
        <TextArea
          rows={3}
          value={values.scope}
          placeholder={'src/\ndocs/guide.md'}
          data-field="scope"
          aria-invalid={invalid('scope')}
          onInput={(e) => set.scope(e.currentTarget.value)}
        />
      </label>
      {refusal('scope')}
      <div data-field="commands">
        <CommandsEditor commands={values.commands} onChange={set.commands} />
      </div>
      {refusal('commands')}
      <label>
        验收条目（每行一条，可逐条核对的行为）
        <TextArea
          rows={3}
          value={values.acceptance}
          data-field="acceptance"
          aria-invalid={invalid('acceptance')}
          onInput={(e) => set.acceptance(e.currentTarget.value)}
        />
      </label>
      {refusal('acceptance')}
      <div class="auto-task-engines">
        <EngineSelect label="实现引擎" field="codingEngine" value={values.codingEngine} onChange={set.codingEngine} />
        <EngineSelect label="评审引擎" field="reviewEngine" value={values.reviewEngine} onChange={set.reviewEngine} />
      </div>
      {refusal('codingEngine')}
      {refusal('reviewEngine')}
      <div class="auto-task-models">
        <label for={`${idPrefix}-coding-model`}>实现模型</label>
        <div data-field="codingModel">
          <ModelPicker id={`${idPrefix}-coding-model`} label="实现模型" value={values.codingModel} onChange={set.codingModel} />
        </div>
        <label for={`${idPrefix}-review-model`}>评审模型</label>
        <div data-field="reviewModel">
          <ModelPicker id={`${idPrefix}-review-model`} label="评审模型" value={values.reviewModel} onChange={set.reviewModel} />
        </div>
      </div>
      {refusal('codingModel')}
      {refusal('reviewModel')}
    </>
  );
}

function EngineSelect({
  label,
  field,
  value,
  onChange,
}: {
  label: string;
  field: TaskField;
  value: Engine;
  onChange: (engine: Engine) => void;
}) {
  return (
    <label>
      {label}
      <Select data-field={field} value={value} onChange={(e) => onChange(e.currentTarget.value as Engine)}>
        {(Object.entries(ENGINE_LABELS) as [Engine, string][]).map(([id, name]) => (
          <option key={id} value={id}>
            {name}
          </option>
        ))}
      </Select>
    </label>
  );
}
