import { createContext } from 'preact';
import type { ComponentChildren, RefObject } from 'preact';
import { useContext, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { forgetKept, isRecord, readKept, writeKept } from './kept';
import { Button } from './controls';
import './unsaved.css';

// Editors that hold text not yet saved tell their page, so that whatever would replace them
// (another tab, another item of the same list) asks first instead of dropping the text.

interface Entry {
  label: string;
  focus?: RefObject<HTMLElement>;
}

interface Guard {
  entries: Map<object, Entry>;
  // Runs `then` at once when nothing is unsaved, else after the user agrees to drop the edits.
  leave: (then: () => void) => void;
}

const GuardContext = createContext<Guard | null>(null);

// Equal as JSON values, whatever the order of their keys.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => k in b && sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// A value being edited beside the one it started from (as loaded or last saved). With `keep`, the
// pair survives a reload of the page under that key (leaving the editor still drops it).
export function useDraft<T>(initial: () => T, keep?: string) {
  const [state, setState] = useState(() => {
    const kept = keep === undefined ? undefined : readKept(keep, (v): v is { value: T; base: T } => isRecord(v) && 'value' in v && 'base' in v);
    if (kept) return kept;
    const value = initial();
    return { value, base: value };
  });
  useEffect(() => {
    if (keep !== undefined) writeKept(keep, state);
  }, [keep, state]);
  useEffect(() => () => {
    if (keep !== undefined) forgetKept(keep);
  }, [keep]);
  return {
    value: state.value,
    dirty: !sameValue(state.value, state.base),
    edit: (change: (value: T) => T) => setState((s) => ({ ...s, value: change(s.value) })),
    // A fresh start: what was loaded, a new blank, or what the save wrote.
    load: (value: T) => setState({ value, base: value }),
  };
}

// Marks the calling editor as holding unsaved text while `dirty` holds. When the user keeps
// editing, typing resumes in the field typed in last, else in `focus`.
export function useUnsaved(label: string, dirty: boolean, focus?: RefObject<HTMLElement>) {
  const guard = useContext(GuardContext);
  const key = useRef({}).current;
  useEffect(() => {
    if (!guard) return;
    if (dirty) guard.entries.set(key, { label, focus });
    else guard.entries.delete(key);
    return () => {
      guard.entries.delete(key);
    };
  }, [guard, dirty, label]);
}

// For an editor replacing its own text (another item picked): ask first when anything is unsaved.
export function useLeave(): (then: () => void) => void {
  const guard = useContext(GuardContext);
  return guard ? guard.leave : (then) => then();
}

// The page's side: the editors below `UnsavedProvider` register with it, `leave` asks before they are
// replaced, and `prompt` is the question to render while it is open.
export function useLeaveGuard() {
  const entries = useRef(new Map<object, Entry>()).current;
  const [pending, setPending] = useState<{ labels: string[]; then: () => void; focus?: RefObject<HTMLElement> } | null>(null);
  const stayRef = useRef<HTMLButtonElement>(null);
  // As the question is drawn, so that a key pressed next (Escape, Enter) answers it.
  useLayoutEffect(() => {
    if (pending) stayRef.current?.focus();
  }, [pending]);
  // The field typed in last, where typing resumes when the user keeps editing.
  const lastField = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const track = (e: FocusEvent) => {
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) lastField.current = e.target;
    };
    document.addEventListener('focusin', track);
    return () => document.removeEventListener('focusin', track);
  }, []);

  const leave = (then: () => void) => {
    const open = [...entries.values()];
    if (open.length === 0) {
      then();
      return;
    }
    setPending({ labels: [...new Set(open.map((e) => e.label))], then, focus: open[0].focus });
  };
  const guard = useRef<Guard>({ entries, leave }).current;
  guard.leave = leave;

  const stay = () => {
    const field = lastField.current?.isConnected ? lastField.current : pending?.focus?.current;
    setPending(null);
    // After the prompt is gone, so that the editor's field takes the focus back.
    setTimeout(() => field?.focus(), 0);
  };
  const discard = () => {
    const then = pending?.then;
    entries.clear();
    setPending(null);
    then?.();
  };

  const prompt = pending && (
    <div
      class="unsaved-prompt"
      role="alertdialog"
      aria-label="未保存的修改"
      onKeyDown={(e) => {
        if (e.key === 'Escape') stay();
      }}
    >
      <p>{pending.labels.join('、')}有未保存的修改，离开后这些修改将丢失。</p>
      <div class="unsaved-actions">
        <Button controlRef={stayRef} kind="primary" onClick={stay}>
          继续编辑
        </Button>
        <Button kind="danger" onClick={discard}>
          放弃修改
        </Button>
      </div>
    </div>
  );

  return { leave, prompt, guard };
}

// Wraps the editors that `useLeaveGuard`'s guard answers for.
export function UnsavedProvider({ guard, children }: { guard: Guard; children: ComponentChildren }) {
  return <GuardContext.Provider value={guard}>{children}</GuardContext.Provider>;
}
