// A row of tabs, each an id and its label; the selected one is marked for the eye and for
// assistive technology.
export function Tabs<T extends string>({
  tabs,
  selected,
  onSelect,
}: {
  tabs: readonly (readonly [T, string])[];
  selected: T;
  onSelect: (id: T) => void;
}) {
  return (
    <nav class="tabs" role="tablist">
      {tabs.map(([id, label]) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={selected === id}
          class={selected === id ? 'tab active' : 'tab'}
          onClick={() => onSelect(id)}
        >
          {label}
        </button>
      ))}
    </nav>
  );
}
