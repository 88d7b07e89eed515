// Approving a scheduled delivery against the real backend: each danger flag ticked, the delivery
// started and followed to its end; then a kill -9 with runs of every kind, and the start over the
// same home that settles them and catches up what was missed while the app was closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkA11yThemes, openRealShell, startBackend, withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

// The delivery's coding turn: the stand-in agy follows this scenario.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-sched-ui-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;

const browser = sharedBrowser();

function task(project, name, kind, more = {}) {
  return {
    id: '',
    version: 0,
    name,
    projectPath: project,
    workDir: project,
    kind,
    expertId: null,
    request:
      kind === 'delivery'
        ? {
            goal: '补上说明',
            scope: ['a.txt'],
            commands: [['bash', '-c', 'true']],
            autoCommit: false,
            codingModel: null,
            reviewModel: null,
            codingFallbackModel: null,
            reviewFallbackModel: null,
          }
        : null,
    schedule: { kind: 'daily', timezone: 'UTC', value: '09:00', weekday: null },
    paused: false,
    nextAt: null,
    retryOnFailure: false,
    graceMinutes: 0,
    ...more,
  };
}

async function until(check, what, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

const runsOf = async (backend, taskId) => (await backend.invoke('scheduler_list')).runs.filter((r) => r.taskId === taskId);

test('a pending delivery is approved flag by flag and followed to its end', { skip }, async () => {
  writeFileSync(scenario, 'out 编码失败\nexit 3\n');
  await withBackend(browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    await standinProject(backend);
    const saved = await backend.invoke('scheduler_save', { task: task(project, '夜间交付', 'delivery') });
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '定时任务' }).click();
    const runs = page.getByRole('region', { name: '运行记录' });
    await page.getByRole('region', { name: '定时任务列表' }).getByRole('listitem', { name: '夜间交付' })
      .getByRole('button', { name: '立即运行' }).click();

    const pending = runs.getByRole('listitem', { name: '夜间交付 等待确认' });
    const panel = pending.getByRole('group', { name: '待确认的交付' });
    await panel.waitFor();
    assert.match(await panel.innerText(), /bash -c true/);
    const approve = panel.getByRole('button', { name: '批准并启动' });
    const boxes = panel.getByRole('list', { name: '危险项' }).getByRole('checkbox');
    assert.equal(await boxes.count(), 1);
    assert.equal(await approve.isDisabled(), true, 'not before every flag is ticked');
    await boxes.first().check();
    assert.equal(await approve.isDisabled(), false);
    await approve.click();

    // Running as a delivery, with the way to its task; then it ends as its delivery ended.
    const [run] = await runsOf(backend, saved.id);
    const link = runs.getByRole('button', { name: '在任务中心查看交付任务' });
    await link.waitFor();
    const ended = await until(async () => {
      const [r] = await runsOf(backend, saved.id);
      return r.status !== 'running' && r.status !== 'pending' && r;
    }, 'the delivery to end');
    assert.equal(ended.deliveryId, run.id);
    const [delivered] = (await backend.invoke('auto_delivery_list', { projectPath: project })).filter((t) => t.id === run.id);
    assert.equal(ended.detail, delivered.detail, 'the run says what its delivery said');
    await runs.locator(`[data-status="${ended.status}"]`).waitFor();
    await checkA11yThemes(page, '定时任务 with an ended delivery run');

    // The link leaves the scheduled view for the single tasks, with this one opened.
    const centreTab = (name) => page.getByRole('tablist', { name: '任务中心视图' }).getByRole('tab', { name });
    const opened = page.locator(`.task-item[data-task-id="${run.id}"] .task-toggle[aria-expanded="true"]`);
    await link.click();
    await opened.waitFor();
    assert.equal(await centreTab('自动任务').getAttribute('aria-selected'), 'true');
    await checkA11yThemes(page, '任务中心 自动任务 with the run\'s task opened');

    // The inbox lists the scheduled run's task among the background work, and leads to it the same way.
    await centreTab('定时任务').click();
    await page.getByRole('button', { name: '审核收件箱' }).click();
    await page.getByRole('tab', { name: '后台任务' }).click();
    const row = page.locator(`.inbox-tasks tr[data-id="${run.id}"]`);
    await row.waitFor();
    await checkA11yThemes(page, '审核收件箱 后台任务');
    await row.getByRole('button').click();
    await opened.waitFor();
    assert.equal(await centreTab('自动任务').getAttribute('aria-selected'), 'true');
    assert.deepEqual(errors, []);
  });
});

function schedulerDb(root) {
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isFile() && e.name === 'scheduler.sqlite') return p;
      if (e.isDirectory()) {
        const found = walk(p);
        if (found) return found;
      }
    }
    return null;
  };
  return walk(root);
}

test('after kill -9 a start settles every run and catches up slots within their grace', { skip }, async () => {
  writeFileSync(scenario, 'hang\n');
  let backend = await startBackend();
  let root;
  try {
    root = backend.root;
    const { project } = gitProject(backend);
    await standinProject(backend);
    const todo = await backend.invoke('scheduler_save', { task: task(project, '检查', 'todo', { graceMinutes: 60 }) });
    const missed = await backend.invoke('scheduler_save', { task: task(project, '错过', 'todo') });
    const approved = await backend.invoke('scheduler_save', { task: task(project, '已批准', 'delivery') });
    const waiting = await backend.invoke('scheduler_save', { task: task(project, '待批准', 'delivery') });
    for (const t of [approved, waiting]) {
      await backend.invoke('scheduler_run', { id: t.id, requestId: `req-${t.id}` });
      await until(async () => (await runsOf(backend, t.id))[0]?.status === 'pending', 'a pending run');
    }
    const [toApprove] = await runsOf(backend, approved.id);
    await backend.invoke('scheduler_approve', { runId: toApprove.id, ackFlags: toApprove.flags.map((f) => f.code) });
    await until(async () => (await backend.invoke('auto_delivery_list', { projectPath: project }))[0]?.stage === 'coding', 'coding');
    await backend.kill();

    // While closed: a todo run left running, and both todo tasks' slots ten minutes ago.
    const db = schedulerDb(root);
    const slot = Date.now() - 10 * 60000;
    const sql = [
      `INSERT INTO runs VALUES('left','${todo.id}','manual:left','running',` +
        `json_set((SELECT data FROM runs WHERE id='${toApprove.id}'),'$.id','left','$.taskId','${todo.id}','$.status','running','$.deliveryId',NULL,'$.request',NULL));`,
      `UPDATE tasks SET due=${slot}, data=json_set(data,'$.nextAt',${slot}) WHERE id IN ('${todo.id}','${missed.id}');`,
    ].join('\n');
    execFileSync('sqlite3', [db, sql]);

    backend = await startBackend({ reuse: root });
    const list = await backend.invoke('scheduler_list');
    const byTask = (id) => list.runs.filter((r) => r.taskId === id);
    const left = list.runs.find((r) => r.id === 'left');
    assert.equal(left.status, 'interrupted');
    assert.equal(left.detail, '应用退出，原运行未自动重试');
    const [delivery] = byTask(approved.id);
    const [task0] = (await backend.invoke('auto_delivery_list', { projectPath: project })).filter((t) => t.id === delivery.id);
    assert.equal(delivery.status, 'interrupted');
    assert.equal(delivery.detail, task0.detail);
    assert.equal(byTask(waiting.id)[0].status, 'pending');
    const caughtUp = byTask(todo.id).find((r) => r.scheduledAt === slot);
    assert.ok(caughtUp && caughtUp.status !== 'skipped', 'the slot within its grace ran');
    const [skipped] = byTask(missed.id);
    assert.equal(skipped.status, 'skipped');
    assert.match(skipped.detail, /^休眠或启动时错过计划，已跳过（偏差 \d+ 毫秒）$/);

    // The page shows the reason.
    const { page, errors } = await openRealShell(browser(), backend);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '定时任务' }).click();
    await page.getByRole('listitem', { name: '错过 已跳过' }).getByText(/^跳过原因：休眠或启动时错过计划/).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await backend.close();
  }
});
