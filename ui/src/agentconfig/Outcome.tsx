import { explainError } from '../lib/errorText';
import { ErrorAlert } from '../lib/ErrorAlert';
import type { Outcome } from '../lib/useAction';
import { Select } from '../lib/controls';

// `fieldError`: the refusal already shown beside its field (see fieldRefusal), not repeated here.
export function OutcomeLine({
  outcome,
  busy,
  busyText = '正在处理…',
  fieldError = null,
}: {
  outcome: Outcome;
  busy: boolean;
  busyText?: string;
  fieldError?: string | null;
}) {
  if (busy) return <p class="muted">{busyText}</p>;
  if (!outcome || (fieldError && !outcome.ok)) return null;
  if (!outcome.ok) return <ErrorAlert>{outcome.text}</ErrorAlert>;
  return (
    <p class="ac-ok" role="status">
      {outcome.text}
    </p>
  );
}

export function Switch({ checked, label, disabled, onChange }: { checked: boolean; label: string; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="ac-switch">
      <input
        type="checkbox"
        role="switch"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange((e.target as HTMLInputElement).checked)}
      />
      <span>{checked ? '已启用' : '已停用'}</span>
    </label>
  );
}

// Global, or the current project's file when one is selected.
export function ScopeSelect({ scope, hasProject, onChange }: { scope: 'global' | 'project'; hasProject: boolean; onChange: (s: 'global' | 'project') => void }) {
  return (
    <label>
      作用域
      <Select value={scope} onChange={(e) => onChange(e.currentTarget.value as 'global' | 'project')}>
        <option value="global">全局</option>
        <option value="project" disabled={!hasProject}>
          当前项目
        </option>
      </Select>
    </label>
  );
}

// The backend's refusal of one field's value, when `outcome` is one: a refusal text that begins
// with one of `prefixes`.
export function fieldRefusal(outcome: Outcome, prefixes: readonly string[]): string | null {
  if (!outcome || outcome.ok) return null;
  return prefixes.some((p) => outcome.text.startsWith(p)) ? outcome.text : null;
}

// A refusal shown right under the field it is about; the field names it as its description.
// Text from outside the app (the JSON reader's) carries its Chinese explanation.
export function FieldError({ id, text }: { id: string; text: string | null }) {
  if (!text) return null;
  return (
    <div id={id} class="error ac-field-error" role="alert">
      {explainError(text)}
    </div>
  );
}
