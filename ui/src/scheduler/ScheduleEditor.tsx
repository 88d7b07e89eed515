import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime } from '../lib/format';
import { schedulerPreview, type Schedule, type ScheduleKind } from './api';
import { formatInZone, knownZones, localZone } from './zones';
import './scheduler.css';
import { Input, Select } from '../lib/controls';

const KINDS: readonly (readonly [ScheduleKind, string])[] = [
  ['once', '单次'],
  ['daily', '每天'],
  ['weekly', '每周'],
  ['cron', 'Cron 表达式'],
];

const WEEKDAYS = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];

const CRON_FIELDS = ['分钟', '小时', '日期', '月份', '星期'];

// How long typing must pause before the next run time is asked for again.
const PREVIEW_DELAY_MS = 300;

const pad2 = (n: number) => String(n).padStart(2, '0');

// Tomorrow at 09:00 on this machine's calendar: a once time that is in the future.
function tomorrowAtNine(): string {
  const d = new Date(Date.now() + 24 * 3600 * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T09:00`;
}

export function newSchedule(): Schedule {
  return { kind: 'daily', timezone: localZone(), value: '09:00', weekday: null };
}

// The schedule after a change of kind: a value of the new kind's form, the time kept between
// daily and weekly, a weekday only for weekly.
function withKind(schedule: Schedule, kind: ScheduleKind): Schedule {
  const timeKinds = schedule.kind === 'daily' || schedule.kind === 'weekly';
  const value =
    kind === 'once'
      ? tomorrowAtNine()
      : kind === 'cron'
        ? '0 9 * * *'
        : timeKinds
          ? schedule.value
          : '09:00';
  return { ...schedule, kind, value, weekday: kind === 'weekly' ? (schedule.weekday ?? 1) : null };
}

// A cron value as its five fields for editing; missing ones are blank.
function cronFields(value: string): string[] {
  const fields = value.trim() === '' ? [] : value.trim().split(/\s+/);
  while (fields.length < 5) fields.push('');
  return fields;
}

type Preview =
  | { state: 'asking' }
  | { state: 'next'; at: number }
  | { state: 'none' }
  | { state: 'refused'; text: string };

// The backend's answer for the schedule, asked for again once the edits pause; an answer to an
// older schedule is dropped.
function usePreview(schedule: Schedule): Preview {
  const [preview, setPreview] = useState<Preview>({ state: 'asking' });
  const asked = useRef(0);
  const key = JSON.stringify(schedule);
  useEffect(() => {
    const ask = ++asked.current;
    setPreview({ state: 'asking' });
    const timer = setTimeout(() => {
      schedulerPreview(schedule).then(
        (at) => {
          if (ask === asked.current) setPreview(at === null ? { state: 'none' } : { state: 'next', at });
        },
        (e) => {
          if (ask === asked.current) setPreview({ state: 'refused', text: errorText(e) });
        },
      );
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [key]);
  return preview;
}

function NextRun({ preview, zone }: { preview: Preview; zone: string }) {
  if (preview.state === 'refused') return <ErrorAlert>{preview.text}</ErrorAlert>;
  if (preview.state === 'asking') return <p class="muted">正在计算下次运行时间…</p>;
  if (preview.state === 'none') return <p class="schedule-next-none">单次时间已过，不会再运行</p>;
  const inZone = formatInZone(preview.at, zone);
  return (
    <dl class="schedule-next-times">
      <dt>下次运行</dt>
      <dd class="schedule-next-zone">
        {inZone ?? formatDateTime(preview.at)}（{zone}）
      </dd>
      <dt>本机时间</dt>
      <dd class="schedule-next-local">{formatDateTime(preview.at)}</dd>
    </dl>
  );
}

// A schedule being edited: its kind, its time zone (the known names offered, any name typed), a
// value field shaped by the kind, and below it the next run time the backend computes for it.
export function ScheduleEditor({ schedule, onChange }: { schedule: Schedule; onChange: (s: Schedule) => void }) {
  const id = useId();
  const preview = usePreview(schedule);
  const valueField = useRef<HTMLDivElement>(null);
  const kindChanged = useRef(false);
  const [zones] = useState(knownZones);

  // After a change of kind, typing goes on in the new value field.
  useEffect(() => {
    if (!kindChanged.current) return;
    kindChanged.current = false;
    valueField.current?.querySelector<HTMLElement>('input, select')?.focus();
  }, [schedule.kind]);

  const set = (patch: Partial<Schedule>) => onChange({ ...schedule, ...patch });
  const fields = schedule.kind === 'cron' ? cronFields(schedule.value) : [];
  const setCronField = (i: number, text: string) => {
    const next = [...fields];
    next[i] = text.trim();
    set({ value: next.join(' ') });
  };

  return (
    <div class="schedule-editor" role="group" aria-label="运行计划">
      <div class="schedule-row">
        <label for={`${id}-kind`}>计划类型</label>
        <Select
          id={`${id}-kind`}
          value={schedule.kind}
          onChange={(e) => {
            kindChanged.current = true;
            onChange(withKind(schedule, (e.currentTarget as HTMLSelectElement).value as ScheduleKind));
          }}
        >
          {KINDS.map(([kind, label]) => (
            <option key={kind} value={kind}>
              {label}
            </option>
          ))}
        </Select>
      </div>
      <div class="schedule-row">
        <label for={`${id}-zone`}>时区</label>
        <Input
          id={`${id}-zone`}
          class="schedule-zone"
          list={`${id}-zones`}
          value={schedule.timezone}
          spellcheck={false}
          autocomplete="off"
          placeholder="例如 Asia/Shanghai"
          onInput={(e) => set({ timezone: (e.currentTarget as HTMLInputElement).value.trim() })}
        />
        <datalist id={`${id}-zones`}>
          {zones.map((z) => (
            <option key={z} value={z} />
          ))}
        </datalist>
      </div>
      <div class="schedule-row schedule-value" ref={valueField}>
        {schedule.kind === 'once' && (
          <>
            <label for={`${id}-once`}>运行时间</label>
            <Input
              id={`${id}-once`}
              type="datetime-local"
              value={schedule.value}
              onInput={(e) => set({ value: (e.currentTarget as HTMLInputElement).value })}
            />
          </>
        )}
        {(schedule.kind === 'daily' || schedule.kind === 'weekly') && (
          <>
            <label for={`${id}-time`}>时间</label>
            <Input
              id={`${id}-time`}
              type="time"
              value={schedule.value}
              onInput={(e) => set({ value: (e.currentTarget as HTMLInputElement).value })}
            />
          </>
        )}
        {schedule.kind === 'weekly' && (
          <>
            <label for={`${id}-weekday`}>星期</label>
            <Select
              id={`${id}-weekday`}
              value={String(schedule.weekday ?? 1)}
              onChange={(e) => set({ weekday: Number((e.currentTarget as HTMLSelectElement).value) })}
            >
              {WEEKDAYS.map((name, i) => (
                <option key={name} value={String(i + 1)}>
                  {name}
                </option>
              ))}
            </Select>
          </>
        )}
        {schedule.kind === 'cron' && (
          <fieldset class="schedule-cron">
            <legend>Cron 字段（分 时 日 月 星期）</legend>
            {CRON_FIELDS.map((name, i) => (
              <label key={name} class="schedule-cron-field">
                <span>{name}</span>
                <Input
                  value={fields[i]}
                  spellcheck={false}
                  autocomplete="off"
                  size={6}
                  onInput={(e) => setCronField(i, (e.currentTarget as HTMLInputElement).value)}
                />
              </label>
            ))}
          </fieldset>
        )}
      </div>
      <section class="schedule-next" aria-label="下次运行时间" aria-live="polite">
        <NextRun preview={preview} zone={schedule.timezone} />
      </section>
    </div>
  );
}
