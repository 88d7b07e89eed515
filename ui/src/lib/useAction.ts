import { useState } from 'preact/hooks';
import { errorText } from '../bridge';

export type Outcome = { ok: boolean; text: string } | null;

export interface ActionOptions {
  // Busy stays on after a success: the controls have done their one job (an answered question
  // waits for the report that replaces it).
  stayBusy?: boolean;
}

// One change at a time from a page: busy while it runs, then its message or its error as the
// backend returned it, and `onDone` (a reload of what the page shows) whichever way it ended.
export function useAction(onDone?: () => void, { stayBusy = false }: ActionOptions = {}) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const run = async (work: () => Promise<string | void>): Promise<boolean> => {
    if (busy) return false;
    setBusy(true);
    setOutcome(null);
    let ok = false;
    try {
      const text = await work();
      setOutcome(text ? { ok: true, text } : null);
      ok = true;
      return true;
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
      return false;
    } finally {
      if (!(ok && stayBusy)) setBusy(false);
      onDone?.();
    }
  };
  // For pages that show only what went wrong, and set it from elsewhere too.
  const error = outcome && !outcome.ok ? outcome.text : null;
  const setError = (text: string | null) => setOutcome(text === null ? null : { ok: false, text });
  return { busy, outcome, setOutcome, error, setError, run };
}
