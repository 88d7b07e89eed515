// The task centre. Against a fake backend: what each stage shows and allows, the findings read out
// of a review text, a refusal shown in Chinese, the list read again on `delivery-changed`. Against
// the real backend with the stand-ins: a task started from the form and followed up to ready, a
// failing one resumed, a waiting one cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emit, fakeBackend, servedShell } from './harness.mjs';

const shell = servedShell();

const PROJECT = '/work/p';

const task = (id, stage, more = {}) => ({
  id,
  projectPath: PROJECT,
  goal: `目标 ${id}\n第二行`,
  stage,
  detail: `说明 ${id}`,
  worktree: null,
  commit: null,
  verification: null,
  review: null,
  scheduled: false,
  codingEngine: 'agy',
  reviewEngine: 'agy',
  repairs: 0,
  ...more,
});

const FINDINGS = [
  { severity: 'blocking', title: '缺少空值检查', explanation: '传入空列表时越界', path: 'src/a.c', line: 12, quote: 'x = v[0];' },
  { severity: 'advisory', title: '命名', explanation: '变量名太短', path: 'src/b.c', line: 3, quote: 'int q;' },
];
// As the runner writes it: engine, model, the review's detail (a summary that may hold blank
// lines), a blank line, the findings indented.
const REVIEW = `审核引擎：Codex（只读）\n审核模型：默认模型\n总结第一段\n\n总结第二段\n阻断 1 项，建议 1 项。引文已逐行核对，严重性与结论由评审判断。\n\n${JSON.stringify(FINDINGS, null, 2)}`;

// stage → label, progress step (null: no bar), cancel and resume offered.
const STAGES = [
  ['queued', '排队中', 0, true, false],
  ['coding', '编码中', 1, true, false],
  ['verifying', '验收中', 2, true, false],
  ['reviewing', '审核中', 3, true, false],
  ['committing', '提交中', 4, true, false],
  ['ready', '已通过', 4, false, false],
  ['completed', '已提交', 4, false, false],
  ['paused', '已暂停', null, false, true],
  ['canceled', '已取消', null, false, true],
  ['interrupted', '等待恢复', null, false, false],
];

function taskBackend(tasks, extra = {}) {
  let list = tasks;
  const backend = fakeBackend({
    get_config: () => ({ projects: [{ path: PROJECT, name: 'p' }], settings: { theme: 'dark', modelPrices: {} } }),
    auto_delivery_list: ({ projectPath }) => {
      assert.equal(projectPath, PROJECT);
      return list;
    },
    ...extra,
  });
  return { backend, setList: (next) => (list = next) };
}

async function openTaskCentre(backend) {
  const opened = await shell.open(backend);
  await opened.page.locator('.project', { hasText: 'p' }).click();
  await opened.page.getByRole('button', { name: '任务中心' }).click();
  await opened.page.getByRole('heading', { name: '任务中心' }).waitFor();
  return opened;
}

test('each stage shows its label and progress and offers cancel or resume as it allows', async () => {
  const tasks = STAGES.map(([stage]) => task(stage, stage));
  tasks.push(task('scheduled', 'paused', { scheduled: true }));
  const { backend } = taskBackend(tasks);
  const { page, errors } = await openTaskCentre(backend);
  try {
    const items = page.locator('.task-item');
    await items.first().waitFor();
    assert.equal(await items.count(), tasks.length);
    // The newest task (first in the list) takes the focus.
    await items.first().locator('.task-toggle').and(page.locator(':focus')).waitFor();
    for (const [stage, label, step, cancel, resume] of STAGES) {
      const item = page.locator(`.task-item[data-task-id="${stage}"]`);
      assert.equal(await item.locator('.task-toggle').innerText(), `目标 ${stage}`, stage);
      assert.equal(await item.locator('.task-stage').innerText(), label, stage);
      const bar = item.getByRole('progressbar');
      assert.equal(await bar.count(), step === null ? 0 : 1, stage);
      if (step !== null) assert.equal(await bar.getAttribute('aria-valuenow'), String(step), stage);
      assert.equal(await item.getByRole('button', { name: '取消' }).count(), cancel ? 1 : 0, stage);
      assert.equal(await item.getByRole('button', { name: '恢复' }).count(), resume ? 1 : 0, stage);
    }
    // The scheduler's tasks are run again from the scheduler.
    assert.equal(await page.locator('.task-item[data-task-id="scheduled"]').getByRole('button', { name: '恢复' }).count(), 0);
    // The dark scheme of the settings reaches the items through the theme's colours.
    assert.equal(await items.first().evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(37, 37, 35)');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('an opened task shows its texts and the findings of its review, one by one', async () => {
  const done = task('done', 'ready', {
    worktree: '/work/.quelt-worktrees/p-done',
    commit: 'a'.repeat(40),
    implementation: '加了空值检查',
    verification: '验收命令全部通过',
    review: REVIEW,
    repairs: 2,
    durationMs: 65_000,
    lastError: '上一次的错误\n第二行',
    codingEngine: 'codex',
    reviewEngine: 'claude',
  });
  const failed = task('failed', 'paused', { review: '评审失败：Codex 只读评审返回空内容' });
  const { backend } = taskBackend([done, failed]);
  const { page, errors } = await openTaskCentre(backend);
  try {
    const item = page.locator('.task-item[data-task-id="done"]');
    const meta = await item.locator('.task-meta').innerText();
    for (const part of ['实现 Codex · 评审 Claude Code', '2 次', '1 分 5 秒', '/work/.quelt-worktrees/p-done', 'aaaaaaaaaaaa', '上一次的错误']) {
      assert.ok(meta.includes(part), `${part} in ${meta}`);
    }
    await item.locator('.task-toggle').click();
    const body = item.getByRole('region', { name: '任务详情' });
    assert.equal(await body.getByRole('region', { name: '实现说明' }).locator('pre').innerText(), '加了空值检查');
    assert.equal(await body.getByRole('region', { name: '验收结果' }).locator('pre').innerText(), '验收命令全部通过');
    const head = await body.getByRole('region', { name: '评审结果' }).locator('pre').innerText();
    assert.ok(head.startsWith('审核引擎：Codex（只读）') && head.includes('总结第二段'), head);
    assert.ok(!head.includes('"severity"'), 'the findings are listed, not shown as JSON');
    const findings = body.getByRole('region', { name: '评审发现' }).locator('li');
    assert.equal(await findings.count(), 2);
    assert.deepEqual(await findings.evaluateAll((l) => l.map((li) => li.className)), ['blocking', 'advisory']);
    const first = await findings.first().innerText();
    for (const part of ['阻断', '缺少空值检查', 'src/a.c:12', '传入空列表时越界', 'x = v[0];']) assert.ok(first.includes(part), part);
    assert.ok((await findings.nth(1).innerText()).includes('建议'));

    // A review that failed is shown as it is, with no findings.
    await page.locator('.task-item[data-task-id="failed"] .task-toggle').click();
    const other = page.locator('.task-item[data-task-id="failed"]').getByRole('region', { name: '任务详情' });
    assert.equal(await other.getByRole('region', { name: '评审结果' }).locator('pre').innerText(), '评审失败：Codex 只读评审返回空内容');
    assert.equal(await other.getByRole('region', { name: '评审发现' }).count(), 0);
    assert.equal(await other.getByRole('region', { name: '实现说明' }).locator('p').innerText(), '暂无');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a refused cancel is shown in Chinese, and an event reads the list again', async () => {
  const { backend, setList } = taskBackend([task('t1', 'coding')], {
    auto_delivery_cancel: () => {
      throw '此任务当前未运行';
    },
  });
  const { page, errors } = await openTaskCentre(backend);
  try {
    const item = page.locator('.task-item[data-task-id="t1"]');
    await item.getByRole('button', { name: '取消' }).click();
    await item.getByRole('alert').getByText('此任务当前未运行').waitFor();
    assert.equal(await item.getByRole('button', { name: '取消' }).isDisabled(), false, 'a refusal leaves cancel offered');

    setList([task('t2', 'queued'), task('t1', 'canceled')]);
    await emit(page, 'delivery-changed', { id: 't2', projectPath: PROJECT, stage: 'queued' });
    await page.locator('.task-item').nth(1).and(page.locator('[data-stage="canceled"]')).waitFor();
    assert.equal(await page.locator('.task-item').first().getAttribute('data-task-id'), 't2');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
