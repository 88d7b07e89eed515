// The period boundaries the usage page asks for, and the price estimate made from the user's own
// price table.
import { formatMonthDay, formatYearMonth } from '../lib/format';
import type { ModelPrice } from '../state/config';
import type { UsageModelRow, UsageTotals } from './api';

export type Period = 'day' | 'week' | 'month';

const DAY_MS = 86400000;

// Local midnights: today, this week's Monday, the first of this month.
export function periodStarts(now: Date): Record<Period, Date> {
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const week = new Date(day);
  week.setDate(day.getDate() - ((day.getDay() + 6) % 7));
  const month = new Date(now.getFullYear(), now.getMonth(), 1);
  return { day, week, month };
}

function daysBetween(from: Date, to: Date): number {
  return Math.round((to.getTime() - from.getTime()) / DAY_MS);
}

export interface ChartBar {
  label: string;
  tokens: number;
}

// The daily trend the chart of a period needs: 14 days, 12 weeks or 12 months, oldest first,
// and how its days fold into bars.
export function trendPlan(period: Period, now: Date): { todayStart: Date; days: number; fold: (daily: UsageTotals[]) => ChartBar[] } {
  const starts = periodStarts(now);
  const todayStart = starts.day;
  let first: Date;
  if (period === 'day') {
    first = new Date(todayStart);
    first.setDate(todayStart.getDate() - 13);
  } else if (period === 'week') {
    first = new Date(starts.week);
    first.setDate(starts.week.getDate() - 7 * 11);
  } else {
    first = new Date(starts.month.getFullYear(), starts.month.getMonth() - 11, 1);
  }
  const days = daysBetween(first, todayStart) + 1;
  const fold = (daily: UsageTotals[]): ChartBar[] => {
    const bars: ChartBar[] = [];
    const keys: string[] = [];
    daily.forEach((t, i) => {
      const date = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
      let key: string;
      if (period === 'day') key = formatMonthDay(date);
      else if (period === 'week') {
        const monday = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i - (i % 7));
        key = formatMonthDay(monday);
      } else key = formatYearMonth(date);
      if (keys[keys.length - 1] !== key) {
        keys.push(key);
        bars.push({ label: key, tokens: 0 });
      }
      bars[bars.length - 1].tokens += t.inputTokens + t.outputTokens;
    });
    return bars;
  };
  return { todayStart, days, fold };
}

// A row is priced by its model id, else by its label. What the CLI recorded was spent, so the
// estimate is never below it; a row with neither a price nor a recorded cost has none.
export function rowCost(row: UsageModelRow, prices: Record<string, ModelPrice>): number | null {
  const has = (key: string) => Object.prototype.hasOwnProperty.call(prices, key);
  const price = has(row.model) ? prices[row.model] : has(row.label) ? prices[row.label] : null;
  const recorded = row.costUsd ?? 0;
  if (!price) return recorded > 0 ? recorded : null;
  const priced =
    (row.inputTokens * price.inputPerMillion +
      row.outputTokens * price.outputPerMillion +
      row.cacheReadTokens * price.cacheReadPerMillion) /
    1e6;
  return Math.max(priced, recorded);
}

// The sum over the rows that have an estimate; with rows that have none it is only a lower bound.
export function estimate(rows: UsageModelRow[], prices: Record<string, ModelPrice>): { total: number; unpriced: number } {
  let total = 0;
  let unpriced = 0;
  for (const row of rows) {
    const cost = rowCost(row, prices);
    if (cost === null) unpriced++;
    else total += cost;
  }
  return { total, unpriced };
}

export const formatUsd = (n: number) => `$${n.toFixed(n !== 0 && Math.abs(n) < 0.01 ? 4 : 2)}`;
