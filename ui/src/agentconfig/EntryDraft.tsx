import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Outcome } from '../lib/useAction';
import { useDraft, useLeave, useUnsaved } from '../lib/unsaved';
import { FieldError, fieldRefusal } from './Outcome';
import { TextArea } from '../lib/controls';

// The name-and-JSON draft of the MCP and Hooks editors: unsaved beside what it was loaded from,
// and the backend's refusal of the JSON shown under its field, which then takes the focus.
export function useEntryDraft(label: string, template: string, outcome: Outcome, refusals: readonly string[], keep: string) {
  const draft = useDraft(() => ({ name: '', json: template }), keep);
  const jsonRef = useRef<HTMLTextAreaElement>(null);
  const leave = useLeave();
  useUnsaved(label, draft.dirty, jsonRef);
  const jsonError = fieldRefusal(outcome, refusals);
  useLayoutEffect(() => {
    if (jsonError) jsonRef.current?.focus();
  }, [jsonError]);
  return {
    ...draft.value,
    setName: (name: string) => draft.edit((d) => ({ ...d, name })),
    setJson: (json: string) => draft.edit((d) => ({ ...d, json })),
    load: (name: string, json: string) => draft.load({ name, json }),
    leave,
    jsonRef,
    jsonError,
  };
}

export function JsonField({ label, rows, errorId, entry }: { label: string; rows: number; errorId: string; entry: ReturnType<typeof useEntryDraft> }) {
  return (
    <>
      <label>
        {label}
        <TextArea
          controlRef={entry.jsonRef}
          class="ac-code"
          rows={rows}
          spellcheck={false}
          value={entry.json}
          aria-invalid={entry.jsonError ? true : undefined}
          aria-describedby={entry.jsonError ? errorId : undefined}
          onInput={(e) => entry.setJson(e.currentTarget.value)}
        />
      </label>
      <FieldError id={errorId} text={entry.jsonError} />
    </>
  );
}
