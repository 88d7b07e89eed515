import type { Flag } from './api';

// The danger flags of a request, each acknowledged by its own box; `acked` holds the codes.
// `disabled`: shown for reading only.
export function FlagChecklist({
  flags,
  acked,
  onChange,
  label,
  class: className,
  disabled,
}: {
  flags: Flag[];
  acked: Set<string>;
  onChange: (acked: Set<string>) => void;
  label?: string;
  class?: string;
  disabled?: boolean;
}) {
  const toggle = (code: string, on: boolean) => {
    const next = new Set(acked);
    if (on) next.add(code);
    else next.delete(code);
    onChange(next);
  };
  return (
    <ul class={className} aria-label={label}>
      {flags.map((f) => (
        <li key={f.code} data-code={f.code}>
          <label>
            <input type="checkbox" disabled={disabled} checked={acked.has(f.code)} onChange={(e) => toggle(f.code, e.currentTarget.checked)} />
            {f.message}
          </label>
        </li>
      ))}
    </ul>
  );
}
