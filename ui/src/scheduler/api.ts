import { invoke } from '../bridge';

// A task's schedule, as the backend reads and writes it.
export type ScheduleKind = 'once' | 'daily' | 'weekly' | 'cron';

export interface Schedule {
  kind: ScheduleKind;
  timezone: string;
  // "YYYY-MM-DDTHH:mm" (once), "HH:mm" (daily, weekly) or five cron fields.
  value: string;
  // 1 Monday … 7 Sunday; only a weekly schedule has one.
  weekday: number | null;
}

// The next run time in ms since the epoch; null when a once time has passed.
export const schedulerPreview = (schedule: Schedule) => invoke<number | null>('scheduler_preview', { schedule });
