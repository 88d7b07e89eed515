import type { Draft } from './draft';
import { PORT_FIELDS, PRICE_COLUMNS } from './fields';

// The page's own checks before a save, in the user's words: a number the backend's reader would
// refuse (an empty field, a fraction, a port outside 0–65535). Each problem is one line, in the
// page's order; none: the record goes to the backend, whose own refusals are shown as they come.
export function draftProblems(draft: Draft): string[] {
  const problems: string[] = [];
  for (const field of PORT_FIELDS) {
    const value = draft.settings[field.key] as number | null;
    if (value === null) problems.push(`「${field.label}」不能为空`);
    else if (!Number.isInteger(value) || value < 0 || value > 65535) problems.push(`「${field.label}」须为 0 到 65535 之间的整数`);
  }
  draft.prices.forEach((row, i) => {
    const model = row.key.trim() === '' ? `第 ${i + 1} 行` : `「${row.key}」`;
    for (const column of PRICE_COLUMNS) {
      const value = row[column.key];
      if (value === null) problems.push(`模型价格${model}的${column.label}价格不能为空`);
      else if (!Number.isFinite(value)) problems.push(`模型价格${model}的${column.label}价格须为数字`);
    }
  });
  return problems;
}
