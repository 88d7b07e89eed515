// The task centre. Against a fake backend: what each stage shows and allows, the findings read out
// of a review text, a refusal shown in Chinese, the list read again on `delivery-changed`. Against
// the real backend with the stand-ins: a task started from the form and followed up to ready, a
// failing one resumed, a waiting one cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkA11yThemes, emit, fakeBackend, servedShell, withBackend } from './harness.mjs';
import { openProject, skip, standinProject, waitForScreen } from './standin_project.mjs';
import { README_ITEM, WRITE_README, deliveryTask } from './delivery_records.mjs';

const shell = servedShell();

// The backend hands its environment on to agy: each print-mode run takes the next list of steps.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-task-centre-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;

const PROJECT = '/work/p';

const task = (id, stage, more = {}) => deliveryTask(id, stage, { goal: `目标 ${id}\n第二行`, ...more });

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
    await checkA11yThemes(page, '任务中心 with a task in every stage');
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
  const error = 'agy 执行失败（exit status: 3）\n实现器崩溃了';
  const failed = task('failed', 'paused', { detail: error, lastError: error, review: '评审失败：Codex 只读评审返回空内容' });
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

    // A run's error that is also its detail is shown once; a review that failed as it is, with no findings.
    const paused = page.locator('.task-item[data-task-id="failed"]');
    assert.equal(await paused.locator('.task-detail').innerText(), 'agy 执行失败（exit status: 3）');
    assert.equal(await paused.locator('.task-last-error').count(), 0);
    await paused.locator('.task-toggle').click();
    const other = paused.getByRole('region', { name: '任务详情' });
    assert.equal(await other.getByRole('region', { name: '阶段说明' }).locator('pre').innerText(), error);
    assert.equal(await other.getByRole('region', { name: '最近错误' }).count(), 0);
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

// ---- Through the real backend --------------------------------------------------------------------

const ITEM = README_ITEM;
// The implementer writes the file and reports the item done. The harness reviews with its own
// scripted reviewer: one advisory finding on a.txt.
const IMPLEMENT = WRITE_README;
const script = (...calls) => writeFileSync(scenario, calls.join('\n---\n') + '\n');

function gitProject(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  mkdirSync(join(project, 'src'), { recursive: true });
  const git = (...args) => execFileSync('git', ['-C', project, ...args], { env: backend.env, encoding: 'utf8' });
  git('init', '-q');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  return { project, head: git('rev-parse', 'HEAD').trim() };
}

const request = (goal) => ({
  goal,
  scope: ['src/'],
  commands: [['git', 'status']],
  autoCommit: false,
  codingModel: null,
  reviewModel: null,
  codingFallbackModel: null,
  reviewFallbackModel: null,
  acceptance: [ITEM],
});

// The project's task centre with one task started through the command, as the form would.
async function startedTask(backend, openPage, goal) {
  const { project, head } = gitProject(backend);
  await standinProject(backend);
  const task = await backend.invoke('auto_delivery_start', {
    projectPath: project,
    sourcePath: project,
    request: request(goal),
    expectedBase: head,
    ackFlags: [],
  });
  const opened = await openProject(openPage);
  await opened.page.getByRole('button', { name: '任务中心' }).click();
  return { ...opened, item: opened.page.locator(`.task-item[data-task-id="${task.id}"]`) };
}

const waitStage = (item, stage, timeout = 60000) => item.and(item.page().locator(`[data-stage="${stage}"]`)).waitFor({ timeout });

test('a task started from the form is followed in the task centre up to ready, and its review read', { skip }, async () => {
  script(IMPLEMENT);
  await withBackend(shell.browser(), async (backend, openPage) => {
    gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    const panel = page.getByRole('complementary', { name: '工程模式' });
    await panel.getByRole('tab', { name: '自动任务' }).click();
    const region = panel.getByRole('region', { name: '自动任务' });
    await region.getByLabel('任务需求').fill('加一个说明文件');
    await region.getByRole('button', { name: '手动填写' }).click();
    const form = region.getByRole('form', { name: '自动任务草稿' });
    await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').fill('src/');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('git');
    await form.getByRole('group', { name: '验收命令 1' }).getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel('命令 1 参数 2', { exact: true }).fill('status');
    await form.getByLabel('验收条目（每行一条，可逐条核对的行为）').fill(ITEM);
    await form.getByRole('region', { name: '危险项' }).getByText('没有需要确认的危险项。').waitFor();
    await form.getByRole('button', { name: '启动' }).click();

    // The form shows the started task and leads to the task centre, the keyboard already there.
    const started = form.getByRole('status').filter({ hasText: '任务已启动' });
    await started.waitFor();
    const show = started.getByRole('button', { name: '在任务中心查看' });
    await show.and(page.locator(':focus')).waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: '任务中心' }).waitFor();
    const item = page.locator('.task-item');
    await item.locator('.task-toggle').and(page.locator(':focus')).waitFor();
    assert.equal(await item.count(), 1);
    assert.equal(await item.locator('.task-toggle').getAttribute('aria-expanded'), 'true', 'the started task is opened');

    // Every stage drawn on the way comes after the one before it.
    await item.evaluate((el) => {
      window.__stagesSeen = [el.dataset.stage];
      new MutationObserver(() => window.__stagesSeen.push(el.dataset.stage)).observe(el, { attributes: true, attributeFilter: ['data-stage'] });
    });
    await waitStage(item, 'ready');
    const order = ['queued', 'coding', 'verifying', 'reviewing', 'ready'];
    const seen = await page.evaluate(() => window.__stagesSeen);
    const steps = seen.map((s) => order.indexOf(s));
    assert.ok(steps.every((n, i) => n >= 0 && (i === 0 || n >= steps[i - 1])), seen.join(' → '));
    assert.equal(await item.getByRole('progressbar').getAttribute('aria-valuenow'), '4');
    assert.equal(await item.locator('.task-stage').innerText(), '已通过');
    assert.match(await item.locator('.task-meta').innerText(), /\.quelt-worktrees/);

    const body = item.getByRole('region', { name: '任务详情' });
    assert.match(await body.getByRole('region', { name: '实现说明' }).innerText(), /添加了 src\/readme\.txt/);
    assert.match(await body.getByRole('region', { name: '评审结果' }).innerText(), /审核引擎：agy[\s\S]*脚本评审：改动与批准范围一致/);
    const finding = body.getByRole('region', { name: '评审发现' }).locator('li');
    assert.equal(await finding.count(), 1);
    assert.match(await finding.innerText(), /建议[\s\S]*可再补一条测试[\s\S]*a\.txt:1/);
    await checkA11yThemes(page, '任务中心 with a ready task opened');
    assert.deepEqual(errors, []);
  });
});

test('a task that failed is paused with its error, and resumed to ready', { skip }, async () => {
  script('err 实现器崩溃了\nexit 3');
  await withBackend(shell.browser(), async (backend, openPage) => {
    const { page, item, errors } = await startedTask(backend, openPage, '会失败一次的任务');
    await waitStage(item, 'paused');
    assert.equal(await item.locator('.task-stage').innerText(), '已暂停');
    assert.match(await item.locator('.task-detail').getAttribute('title'), /实现器崩溃了/);
    assert.equal(await item.getByRole('button', { name: '取消' }).count(), 0);

    script(IMPLEMENT);
    await item.getByRole('button', { name: '恢复' }).click();
    await waitStage(item, 'ready');
    assert.doesNotMatch(await item.locator('.task-detail').innerText(), /失败/);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('a running task is cancelled from the task centre and can then be resumed', { skip }, async () => {
  script('hang');
  await withBackend(shell.browser(), async (backend, openPage) => {
    const { item, errors } = await startedTask(backend, openPage, '会一直等待的任务');
    await waitStage(item, 'coding', 15000);
    await item.getByRole('button', { name: '取消' }).click();
    await waitStage(item, 'canceled', 15000);
    assert.equal(await item.locator('.task-stage').innerText(), '已取消');
    assert.equal(await item.getByRole('button', { name: '恢复' }).count(), 1);
    assert.equal(await item.getByRole('button', { name: /取消/ }).count(), 0);
    assert.deepEqual(errors, []);
  });
});
