import { createContext } from 'preact';
import type { ComponentChildren, RefObject } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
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

export const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// A value being edited beside the one it started from (as loaded or last saved).
export function useDraft<T>(initial: () => T) {
  const [state, setState] = useState(() => {
    const value = initial();
    return { value, base: value };
  });
  return {
    value: state.value,
    dirty: !sameValue(state.value, state.base),
    edit: (change: (value: T) => T) => setState((s) => ({ ...s, value: change(s.value) })),
    // A fresh start: what was loaded, a new blank, or what the save wrote.
    load: (value: T) => setState({ value, base: value }),
  };
}

// Marks the calling editor as holding unsaved text while `dirty` holds; `focus` is where typing
// resumes when the user chooses to keep editing.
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
  useEffect(() => {
    if (pending) stayRef.current?.focus();
  }, [pending]);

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
    const focus = pending?.focus;
    setPending(null);
    // After the prompt is gone, so that the editor's field takes the focus back.
    setTimeout(() => focus?.current?.focus(), 0);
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
        <button ref={stayRef} type="button" class="primary" onClick={stay}>
          继续编辑
        </button>
        <button type="button" class="danger" onClick={discard}>
          放弃修改
        </button>
      </div>
    </div>
  );

  return { leave, prompt, guard };
}

// Wraps the editors that `useLeaveGuard`'s guard answers for.
export function UnsavedProvider({ guard, children }: { guard: Guard; children: ComponentChildren }) {
  return <GuardContext.Provider value={guard}>{children}</GuardContext.Provider>;
}
