import type { ComponentChildren, JSX, Ref } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { LucideIcon } from 'lucide-preact';

// The window's controls, one look for every page; their styles are in styles.css so that they
// are right from the first paint.

export type ButtonKind = 'primary' | 'secondary' | 'danger' | 'quiet';

type ButtonProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'class' | 'icon'> & {
  kind?: ButtonKind;
  icon?: LucideIcon;
  class?: string;
  disabled?: boolean;
  // The element itself, for a page that moves the focus to it (a component's `ref` is not the element).
  controlRef?: Ref<HTMLButtonElement>;
};

const join = (...parts: (string | false | undefined)[]) => parts.filter(Boolean).join(' ');

export function Button({ kind = 'secondary', icon: Icon, class: extra, children, type, controlRef, ...rest }: ButtonProps) {
  return (
    <button ref={controlRef} type={type ?? 'button'} class={join('btn', `btn-${kind}`, extra)} {...rest}>
      {Icon && <Icon size={16} aria-hidden="true" />}
      {children}
    </button>
  );
}

// A button that shows only its icon: `label` is its name for assistive technology and its tooltip.
export function IconButton({
  icon: Icon,
  label,
  kind = 'quiet',
  class: extra,
  controlRef,
  ...rest
}: Omit<ButtonProps, 'children' | 'icon'> & { icon: LucideIcon; label: string }) {
  return (
    <button ref={controlRef} type="button" class={join('btn', 'icon-button', `btn-${kind}`, extra)} aria-label={label} title={label} {...rest}>
      <Icon size={16} aria-hidden="true" />
    </button>
  );
}

// A labelled field: the label above (or beside, `inline`) the control it names.
export function Field({ label, inline, children }: { label: string; inline?: boolean; children: ComponentChildren }) {
  return (
    <label class={inline ? 'field field-inline' : 'field'}>
      <span class="field-label">{label}</span>
      {children}
    </label>
  );
}

export function Input({ controlRef, ...props }: JSX.InputHTMLAttributes<HTMLInputElement> & { controlRef?: Ref<HTMLInputElement> }) {
  return <input ref={controlRef} {...props} class={join('input', props.class as string | undefined)} />;
}

export function TextArea({ controlRef, ...props }: JSX.TextareaHTMLAttributes<HTMLTextAreaElement> & { controlRef?: Ref<HTMLTextAreaElement> }) {
  return <textarea ref={controlRef} {...props} class={join('input', 'textarea', props.class as string | undefined)} />;
}

export function Select({ controlRef, ...props }: JSX.SelectHTMLAttributes<HTMLSelectElement> & { controlRef?: Ref<HTMLSelectElement> }) {
  return <select ref={controlRef} {...props} class={join('select', props.class as string | undefined)} />;
}

// An on/off switch: a checkbox in the role of a switch, with its visible label.
export function Toggle({
  label,
  checked,
  disabled,
  onChange,
  class: extra,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  class?: string;
}) {
  return (
    <label class={join('toggle', extra)}>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

// A row of controls in groups; the groups are set apart by space, not lines.
export function Toolbar({ label, class: extra, children }: { label?: string; class?: string; children: ComponentChildren }) {
  return (
    <div class={join('toolbar', extra)} role={label ? 'group' : undefined} aria-label={label}>
      {children}
    </div>
  );
}

export function ToolbarGroup({ label, class: extra, children }: { label?: string; class?: string; children: ComponentChildren }) {
  return (
    <div class={join('toolbar-group', extra)} role={label ? 'group' : undefined} aria-label={label}>
      {children}
    </div>
  );
}

// A page's one heading, with the page's own actions at its end.
export function PageHeading({ title, class: extra, children }: { title: string; class?: string; children?: ComponentChildren }) {
  return (
    <header class={join('page-heading', extra)}>
      <h1>{title}</h1>
      {children && <div class="page-heading-actions">{children}</div>}
    </header>
  );
}

export function EmptyState({
  icon: Icon,
  title,
  class: extra,
  children,
}: {
  icon?: LucideIcon;
  title: string;
  class?: string;
  children?: ComponentChildren;
}) {
  return (
    <div class={join('empty-state', extra)}>
      {Icon && <Icon size={28} aria-hidden="true" />}
      <p class="empty-state-title">{title}</p>
      {children}
    </div>
  );
}

// A question asked in place, for a step that cannot be undone: the keyboard starts on the safe
// answer (or on the step itself with `focusConfirm`, where the question only follows a click that
// asked for it), and Escape cancels as the cancel button does.
export function InlineConfirm({
  question,
  confirmLabel,
  confirmKind = 'danger',
  cancelLabel = '取消',
  label,
  onConfirm,
  onCancel,
  busy,
  focusConfirm,
  role = 'group',
  class: extra,
  children,
}: {
  question?: ComponentChildren;
  confirmLabel: string;
  // A step that only needs a word of consent (not one that destroys) reads as the primary action.
  confirmKind?: 'danger' | 'primary';
  cancelLabel?: string;
  // The group's name for assistive technology; `确认…` after the step by default.
  label?: string;
  onConfirm: () => void;
  onCancel: () => void;
  busy?: boolean;
  focusConfirm?: boolean;
  role?: 'group' | 'alertdialog';
  class?: string;
  children?: ComponentChildren;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => (focusConfirm ? confirm : cancel).current?.focus(), []);
  return (
    <div
      class={join('inline-confirm', extra)}
      role={role}
      aria-label={label ?? `确认${confirmLabel}`}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        e.stopPropagation();
        onCancel();
      }}
    >
      {question !== undefined && <span class="inline-confirm-text">{question}</span>}
      {children}
      <button type="button" ref={confirm} class={`btn btn-${confirmKind} ${confirmKind}`} disabled={busy} onClick={onConfirm}>
        {confirmLabel}
      </button>
      <button type="button" ref={cancel} class="btn btn-secondary" disabled={busy} onClick={onCancel}>
        {cancelLabel}
      </button>
    </div>
  );
}
