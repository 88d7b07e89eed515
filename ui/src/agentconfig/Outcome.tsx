import { ErrorAlert } from '../lib/ErrorAlert';
import type { Outcome } from '../lib/useAction';

export function OutcomeLine({ outcome, busy, busyText = '正在处理…' }: { outcome: Outcome; busy: boolean; busyText?: string }) {
  if (busy) return <p class="muted">{busyText}</p>;
  if (!outcome) return null;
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
      <select value={scope} onChange={(e) => onChange(e.currentTarget.value as 'global' | 'project')}>
        <option value="global">全局</option>
        <option value="project" disabled={!hasProject}>
          当前项目
        </option>
      </select>
    </label>
  );
}
