import { useState } from 'preact/hooks';
import { errorText } from '../bridge';

export type Outcome = { ok: boolean; text: string } | null;

// One change at a time from a tab: busy while it runs, then its message or its error as the
// backend returned it, and a reload of what the tab shows.
export function useAction(onDone: () => void) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const run = async (work: () => Promise<string | void>): Promise<boolean> => {
    if (busy) return false;
    setBusy(true);
    setOutcome(null);
    try {
      const text = await work();
      setOutcome(text ? { ok: true, text } : null);
      return true;
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
      return false;
    } finally {
      setBusy(false);
      onDone();
    }
  };
  return { busy, outcome, setOutcome, run };
}
