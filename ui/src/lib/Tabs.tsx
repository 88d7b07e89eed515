import type { ComponentChildren } from 'preact';

// The arrow keys (and Home, End) of a tab row: the next tab takes the keyboard and is shown, as
// a tab row does everywhere else. For any element with role="tablist".
export function moveAlongTabs(e: KeyboardEvent): void {
  const list = e.currentTarget as HTMLElement;
  const tabs = [...list.querySelectorAll<HTMLButtonElement>('[role="tab"]')].filter((t) => !t.disabled);
  const at = tabs.indexOf(document.activeElement as HTMLButtonElement);
  const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: tabs.length - 1 }[e.key];
  if (at < 0 || to === undefined) return;
  e.preventDefault();
  const next = tabs[(to + tabs.length) % tabs.length];
  next.focus();
  next.click();
}

// A row of tabs, each an id and its label; the selected one is marked for the eye and for
// assistive technology, and is the row's one Tab stop. `label` names the row.
export function Tabs<T extends string>({
  tabs,
  selected,
  onSelect,
  label,
  class: extra,
}: {
  tabs: readonly (readonly [T, ComponentChildren])[];
  selected: T;
  onSelect: (id: T) => void;
  label?: string;
  class?: string;
}) {
  return (
    <div class={extra ? `tabs ${extra}` : 'tabs'} role="tablist" aria-label={label} onKeyDown={moveAlongTabs}>
      {tabs.map(([id, name]) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={selected === id}
          tabIndex={selected === id ? 0 : -1}
          class={selected === id ? 'tab active' : 'tab'}
          onClick={() => onSelect(id)}
        >
          {name}
        </button>
      ))}
    </div>
  );
}
