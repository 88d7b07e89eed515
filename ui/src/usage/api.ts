// The usage commands and their answers: totals per period and by model, and the daily trend.
import { invoke } from '../bridge';

export interface UsageTotals {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
  costUsd: number | null;
  cacheHitRate: number | null;
}

export interface UsageModelRow extends UsageTotals {
  model: string;
  label: string;
}

export interface UsageStats {
  day: UsageTotals;
  week: UsageTotals;
  month: UsageTotals;
  dayByModel: UsageModelRow[];
  weekByModel: UsageModelRow[];
  monthByModel: UsageModelRow[];
}

export const usageStats = (dayStartMs: number, weekStartMs: number, monthStartMs: number) =>
  invoke<UsageStats>('usage_stats', { dayStartMs, weekStartMs, monthStartMs });
export const usageTrend = (todayStartMs: number, days: number) =>
  invoke<UsageTotals[]>('usage_trend', { todayStartMs, days });
