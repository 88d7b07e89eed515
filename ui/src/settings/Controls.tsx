import { useEffect, useState } from 'preact/hooks';
import { THEMES } from './fields';
import { Input, Select } from '../lib/controls';

// The settings page's controls. They check nothing themselves: the page checks the numbers before
// a save (check.ts) and the backend's reader has the last word.

export function Switch({ id, checked, onChange }: { id: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <input
      id={id}
      name={id}
      type="checkbox"
      role="switch"
      class="switch"
      checked={checked}
      onChange={(e) => onChange(e.currentTarget.checked)}
    />
  );
}

export function TextField({
  id,
  value,
  onChange,
  label,
}: {
  id: string;
  value: string;
  onChange: (text: string) => void;
  label?: string;
}) {
  return (
    <Input
      id={id}
      name={id}
      type="text"
      spellcheck={false}
      aria-label={label}
      value={value}
      onInput={(e) => onChange(e.currentTarget.value)}
    />
  );
}

// An empty or unreadable number is null, which the page's check refuses.
function readNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isNaN(n) ? null : n;
}

function showNumber(value: number | null): string {
  return value === null ? '' : String(value);
}

// Holds the typed text itself, so that a half-typed number is not rewritten under the cursor.
export function NumberField({
  id,
  value,
  onChange,
  integer,
  label,
}: {
  id: string;
  value: number | null;
  onChange: (value: number | null) => void;
  integer: boolean;
  label?: string;
}) {
  const [text, setText] = useState(() => showNumber(value));
  useEffect(() => {
    if (readNumber(text) !== value) setText(showNumber(value));
  }, [value]);
  return (
    <Input
      id={id}
      name={id}
      type="number"
      step={integer ? '1' : 'any'}
      inputMode={integer ? 'numeric' : 'decimal'}
      aria-label={label}
      value={text}
      onInput={(e) => {
        const next = e.currentTarget.value;
        setText(next);
        onChange(readNumber(next));
      }}
    />
  );
}

// A stored theme other than the three known ones is offered as it is, so that saving keeps it.
export function ThemeSelect({ id, value, onChange }: { id: string; value: string; onChange: (theme: string) => void }) {
  const known = THEMES.some((t) => t.value === value);
  return (
    <Select id={id} name={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {THEMES.map((t) => (
        <option key={t.value} value={t.value}>
          {t.label}
        </option>
      ))}
      {!known && <option value={value}>{value}</option>}
    </Select>
  );
}
