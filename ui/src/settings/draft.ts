import type { Settings } from '../state/config';
import { KEPT_BY_BACKEND } from './fields';

// The page edits a copy of the settings. Numbers may be null while a field is empty; the price
// table is a list of rows so that a model key can be edited and may repeat while typed.

export type DraftSettings = { [K in keyof Settings]: Settings[K] extends number ? number | null : Settings[K] };

export interface PriceRow {
  key: string;
  inputPerMillion: number | null;
  outputPerMillion: number | null;
  cacheReadPerMillion: number | null;
}

export interface Draft {
  settings: DraftSettings;
  prices: PriceRow[];
}

export function draftOf(settings: Settings): Draft {
  const copy = structuredClone(settings);
  const prices = Object.entries(copy.modelPrices ?? {}).map(([key, p]) => ({
    key,
    inputPerMillion: p.inputPerMillion,
    outputPerMillion: p.outputPerMillion,
    cacheReadPerMillion: p.cacheReadPerMillion,
  }));
  return { settings: copy, prices };
}

// The whole record for update_settings. The members the backend keeps anyway are sent as it
// currently holds them; a repeated model key ends with its last row, as the backend reads it.
export function recordOf(draft: Draft, stored: Settings): Record<string, unknown> {
  const record: Record<string, unknown> = { ...draft.settings };
  for (const key of KEPT_BY_BACKEND) record[key] = stored[key];
  // fromEntries, not assignment: a model key such as "__proto__" must stay a plain member.
  record.modelPrices = Object.fromEntries(
    draft.prices.map((row) => [
      row.key,
      {
        inputPerMillion: row.inputPerMillion,
        outputPerMillion: row.outputPerMillion,
        cacheReadPerMillion: row.cacheReadPerMillion,
      },
    ]),
  );
  return record;
}
