// How the pages write sizes, times and shares: one way each, whichever page shows them.

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// Local dates: "2024-05", "05-31".
export const formatYearMonth = (d: Date) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`;
export const formatMonthDay = (d: Date) => `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

// Local time to the minute, "2024-05-31 09:05"; a time of 0 is unknown and shown as a dash.
export function formatDateTime(ms: number): string {
  if (!ms) return '—';
  const d = new Date(ms);
  return `${formatYearMonth(d)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// A percentage (0–100) rounded to a whole one.
export const formatPercent = (pct: number) => `${Math.round(pct)}%`;

// A running time: "12 秒", "3 分 05 秒".
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} 秒`;
  return `${Math.floor(seconds / 60)} 分 ${pad2(seconds % 60)} 秒`;
}
