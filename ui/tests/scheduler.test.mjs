// The task centre's scheduled-task view against the real backend: the schedule editor asks
// scheduler_preview for the next run time while the user types, and shows it in the schedule's
// zone and in local time, or the backend's refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();

// "2026-01-11 09:30" on the wall clock of `zone` (the page's own zone when none is given).
function wallClock(ms, zone) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone,
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    weekday: 'short',
    hourCycle: 'h23',
  }).formatToParts(new Date(ms));
  const part = (type) => parts.find((p) => p.type === type).value;
  const pad = (v) => String(v).padStart(2, '0');
  return {
    text: `${part('year')}-${pad(part('month'))}-${pad(part('day'))} ${pad(part('hour'))}:${pad(part('minute'))}`,
    weekday: part('weekday'),
  };
}

test('the schedule editor shows the next run in its zone and locally, and the refusals', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '定时任务' }).click();
    const editor = page.getByRole('group', { name: '运行计划' });
    const next = editor.getByRole('region', { name: '下次运行时间' });
    const field = (label) => editor.getByLabel(label, { exact: true });

    // Weekly, Sundays at 09:30 in New York.
    await field('计划类型').selectOption('weekly');
    assert.equal(await field('时间').evaluate((el) => el === document.activeElement), true, 'typing goes on in the time');
    await field('时区').fill('America/New_York');
    await field('时间').fill('09:30');
    await field('星期').selectOption('7');
    const zoneLine = next.locator('.schedule-next-zone');
    await zoneLine.filter({ hasText: '09:30（America/New_York）' }).waitFor();
    const at = await backend.invoke('scheduler_preview', {
      schedule: { kind: 'weekly', timezone: 'America/New_York', value: '09:30', weekday: 7 },
    });
    const inZone = wallClock(at, 'America/New_York');
    assert.equal(inZone.weekday, 'Sun');
    assert.equal(await zoneLine.innerText(), `${inZone.text}（America/New_York）`);
    const pageZone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.equal(await next.locator('.schedule-next-local').innerText(), wallClock(at, pageZone).text);

    // A zone the database does not list, as typed.
    await field('时区').fill('america/new_york');
    await next.getByRole('alert').getByText('请填写有效的 IANA 时区').waitFor();
    await field('时区').fill('America/New_York');
    await zoneLine.waitFor();

    // A mistyped cron field.
    await field('计划类型').selectOption('cron');
    await next.locator('.schedule-next-zone').waitFor();
    await field('分钟').fill('61');
    await next.getByRole('alert').getByText('Cron 字段或步长无效').waitFor();
    await field('分钟').fill('*/15');
    await next.locator('.schedule-next-zone').waitFor();

    // A once time that the clocks of Berlin skip (02:00 → 03:00 on 31 March 2030).
    await field('计划类型').selectOption('once');
    assert.equal(await field('运行时间').evaluate((el) => el === document.activeElement), true);
    await field('时区').fill('Europe/Berlin');
    await field('运行时间').fill('2030-03-31T02:30');
    await next.getByRole('alert').getByText('该时区在此刻发生跳时，请另选时间').waitFor();
    await field('运行时间').fill('2030-03-31T03:30');
    await next.locator('.schedule-next-zone', { hasText: '2030-03-31 03:30（Europe/Berlin）' }).waitFor();
    // One that has passed has no next run.
    await field('运行时间').fill('2001-01-01T09:00');
    await next.getByText('单次时间已过，不会再运行').waitFor();
    assert.deepEqual(errors, []);
  });
});
