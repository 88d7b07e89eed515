// Landing work: from a finished task to its change merged into the main branch. Against a fake
// backend: what each stopped or finished task and group says to do next, and the way from a task
// to its worktree in the Worktree panel. Against the real backend with the stand-ins: a task
// created in the task centre, its status following the run up to ready, its changes shown, its
// worktree committed and merged back beside the application's own untracked files, a refusal in
// view on the way; refused starts naming their field; the approval's refusal beside 批准.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeBackend, servedShell, withBackend } from './harness.mjs';
import { gitProject, openEngineeringPanel, openProject, skip, standinProject, waitForScreen } from './standin_project.mjs';
import { README_ITEM as ITEM, WRITE_README as IMPLEMENT, deliveryTask } from './delivery_records.mjs';

const shell = servedShell();

// The backend hands its environment on to agy: each print-mode run takes the next list of steps.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-landing-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;
const script = (...calls) => writeFileSync(scenario, calls.join('\n---\n') + '\n');


// On screen, and not cut off by any scrolled or clipped box around it.
async function assertInView(locator, what) {
  await locator.waitFor();
  let last = '';
  for (let round = 0; round < 40; round++) {
    last = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      if (r.height === 0) return 'no height';
      if (r.top < 0 || r.bottom > innerHeight) return `outside the window: ${r.top}..${r.bottom} of ${innerHeight}`;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowY === 'visible' && s.overflowX === 'visible') continue;
        const b = p.getBoundingClientRect();
        if (r.top < b.top - 1 || r.bottom > b.bottom + 1) return `clipped by .${p.className}: ${r.top}..${r.bottom} in ${b.top}..${b.bottom}`;
      }
      return '';
    });
    if (last === '') return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.fail(`${what}: ${last}`);
}

// ---- Against a fake backend ------------------------------------------------------------------------

const PROJECT = '/work/p';
const WORKTREE = '/work/.quelt-worktrees/p/quelt-delivery-ready';
const DIFF = {
  isGitRepo: true,
  noHead: false,
  error: '',
  files: [
    {
      path: 'src/readme.txt',
      oldPath: null,
      added: 1,
      deleted: 0,
      isNew: true,
      isDeleted: false,
      isBinary: false,
      truncated: false,
      hunks: [{ header: '@@ -0,0 +1 @@', lines: [{ kind: 'add', content: '中文说明', oldLine: null, newLine: 1 }] }],
    },
  ],
};
const worktreeInfo = (path, branch, isMain = false) => ({ path, branch, head: '0123abcd', isMain, isDetached: false, dirty: !isMain });
// The project "p" in `theme`, its workspace empty, its worktrees the main one, another and `worktrees`.
const projectBackend = (theme, worktrees, commands) =>
  fakeBackend({
    get_config: () => ({ projects: [{ path: PROJECT, name: 'p' }], settings: { theme, modelPrices: {} } }),
    fs_watch: () => null,
    fs_list_dir: () => [],
    git_worktree_list: () => ({
      isGitRepo: true,
      currentBranch: 'main',
      error: '',
      worktrees: [
        worktreeInfo(PROJECT, 'main', true),
        worktreeInfo('/work/.quelt-worktrees/p/other', 'other'),
        ...worktrees.map((w) => worktreeInfo(w, w.split('/').pop())),
      ],
    }),
    ...commands,
  });

// stage → the next step shown (null: none while it runs), and whether it leads to a worktree.
const NEXT_STEPS = [
  ['coding', null, false],
  ['ready', '下一步：改动已通过验收与评审，但未提交，留在任务 worktree 中。请查看下方改动，在该 worktree 中提交后，到 Worktree 面板用「合并并移除」合回主分支。', true],
  ['completed', '下一步：改动已提交到任务分支「quelt/delivery-completed」。到 Worktree 面板用「合并并移除」把它合回主分支。', true],
  ['paused', '下一步：查看阶段说明与最近错误，处理原因后点「恢复」继续执行。', true],
  ['canceled', '下一步：任务已取消；要继续，点「恢复」重新执行。', true],
  ['interrupted', '下一步：应用退出时任务被打断，下次启动应用时会自动继续。', true],
];

test('every stopped or finished task says what to do next, shows its changes and leads to its worktree', async () => {
  const tasks = NEXT_STEPS.map(([stage]) =>
    deliveryTask(stage, stage, { projectPath: PROJECT, worktree: stage === 'ready' ? WORKTREE : `/work/.quelt-worktrees/p/${stage}` }),
  );
  tasks.push(deliveryTask('scheduled', 'paused', { scheduled: true }));
  const diffs = [];
  const backend = projectBackend('light', [WORKTREE], {
    auto_delivery_list: () => tasks,
    git_diff: ({ projectPath }) => {
      diffs.push(projectPath);
      return DIFF;
    },
  });
  const { page, errors } = await shell.open(backend);
  try {
    await page.locator('.project', { hasText: 'p' }).click();
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.locator('.task-item').first().waitFor();
    for (const [stage, text, leads] of NEXT_STEPS) {
      const step = page.locator(`.task-item[data-task-id="${stage}"]`).getByRole('note', { name: '下一步' });
      assert.equal(await step.count(), text === null ? 0 : 1, stage);
      if (text === null) continue;
      assert.equal(await step.locator('span').innerText(), text, stage);
      assert.equal(await step.getByRole('button', { name: '在 Worktree 面板中打开' }).count(), leads ? 1 : 0, stage);
    }
    const scheduled = page.locator('.task-item[data-task-id="scheduled"]').getByRole('note', { name: '下一步' });
    assert.equal(await scheduled.innerText(), '下一步：此任务来自定时任务，请在定时任务中重新批准运行。');

    // Opened, the ready task shows what it changed in its worktree.
    const ready = page.locator('.task-item[data-task-id="ready"]');
    await ready.locator('.task-toggle').click();
    const changes = ready.getByRole('region', { name: '任务改动' });
    await changes.locator('.diff-file[data-path="src/readme.txt"]').waitFor();
    assert.match(await changes.innerText(), /中文说明/);
    assert.ok(diffs.includes(WORKTREE), diffs.join());

    // Its worktree opens in the project's Worktree panel, marked, its merge under the keyboard.
    await ready.getByRole('button', { name: '在 Worktree 面板中打开' }).click();
    await page.getByRole('tab', { name: 'Worktree', selected: true }).waitFor();
    const row = page.locator(`.worktree[data-path="${WORKTREE}"]`);
    assert.equal(await row.getAttribute('aria-current'), 'true');
    await row.getByRole('button', { name: '合并并移除' }).and(page.locator(':focus')).waitFor();
    assert.equal(await page.locator('.worktree[aria-current]').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a group that passed integration says how to land it and leads to the integration worktree; a paused one how to go on', async () => {
  const node = (id, stage, more = {}) => ({
    dependencies: [],
    integration: false,
    request: { goal: `节点 ${id}`, scope: [], commands: [], acceptance: [] },
    attempts: [deliveryTask(id, stage, more)],
  });
  const integrated = {
    id: 'g1',
    goal: '两步加集成',
    sourcePath: PROJECT,
    base: 'c'.repeat(40),
    stage: 'integrated',
    nodes: [
      node('t1', 'ready', { worktree: '/work/.quelt-worktrees/p/t1' }),
      { ...node('t2', 'integrated', { worktree: '/work/.quelt-worktrees/p/t2' }), dependencies: [0], integration: true },
    ],
  };
  const running = { ...integrated, id: 'g2', goal: '还在跑', stage: 'running' };
  const paused = { ...integrated, id: 'g3', goal: '停下了', stage: 'paused' };
  const backend = projectBackend('dark', ['/work/.quelt-worktrees/p/t2'], {
    auto_delivery_list: () => [],
    delivery_group_list: () => [integrated, running, paused],
  });
  const { page, errors } = await shell.open(backend);
  try {
    await page.locator('.project', { hasText: 'p' }).click();
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '任务组' }).click();
    const step = page.locator('.group-item[data-group-id="g1"]').getByRole('note', { name: '下一步' });
    assert.match(await step.innerText(), /^下一步：组合改动已在集成 worktree 中通过验收，尚未提交。/);
    assert.equal(await page.locator('.group-item[data-group-id="g2"]').getByRole('note').count(), 0);
    assert.match(await page.locator('.group-item[data-group-id="g3"]').getByRole('note').innerText(), /^下一步：任务组已暂停；点「恢复」继续派发/);
    await step.getByRole('button', { name: '在 Worktree 面板中打开' }).click();
    await page
      .locator('.worktree[data-path="/work/.quelt-worktrees/p/t2"][aria-current="true"]')
      .getByRole('button', { name: '合并并移除' })
      .and(page.locator(':focus'))
      .waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// ---- Through the real backend --------------------------------------------------------------------

// The task centre's own form, filled by hand as a user would.
async function newTaskForm(page, { goal = '加一个说明文件', scope = 'src/', command = ['git', 'status'] } = {}) {
  await page.getByRole('button', { name: '任务中心' }).click();
  await page.getByRole('button', { name: '新建任务' }).click();
  const region = page.getByRole('region', { name: '新建任务' });
  await region.getByLabel('任务需求').fill(goal);
  await region.getByRole('button', { name: '手动填写' }).click();
  const form = region.getByRole('form', { name: '自动任务草稿' });
  await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').fill(scope);
  for (let i = 0; i < command.length; i++) {
    if (i > 0) await form.getByRole('group', { name: '验收命令 1' }).getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel(`命令 1 参数 ${i + 1}`, { exact: true }).fill(command[i]);
  }
  await form.getByLabel('验收条目（每行一条，可逐条核对的行为）').fill(ITEM);
  return { region, form };
}

test('a task made in the task centre is followed to ready, its change committed and merged beside the app\'s own files', { skip }, async () => {
  script(IMPLEMENT);
  await withBackend(shell.browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    // A terminal shares the project page's height with the workspace, as it does at work.
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    const { region, form } = await newTaskForm(page);
    await form.getByRole('region', { name: '危险项' }).getByText('没有需要确认的危险项。').waitFor();
    await form.getByRole('button', { name: '启动' }).click();

    // The form's line follows the task until it stops, then says what comes next.
    await form.getByRole('status').filter({ hasText: '任务已启动' }).waitFor();
    const stopped = form.getByRole('status').filter({ hasText: '任务已通过：已通过验收和审核，可查看任务产物' });
    await stopped.waitFor({ timeout: 60000 });
    assert.match(await form.getByRole('note', { name: '下一步' }).innerText(), /^下一步：改动已通过验收与评审，但未提交/);
    await stopped.getByRole('button', { name: '在任务中心查看' }).click();
    await region.waitFor({ state: 'detached' });

    // The task, opened and focused in the list, shows the change in its worktree.
    const item = page.locator('.task-item');
    assert.equal(await item.count(), 1);
    await item.locator('.task-toggle').and(page.locator(':focus')).waitFor();
    assert.equal(await item.getAttribute('data-stage'), 'ready');
    const changes = item.getByRole('region', { name: '任务改动' });
    await changes.locator('.diff-file[data-path="src/readme.txt"]').waitFor();
    const id = await item.getAttribute('data-task-id');
    const worktree = (await item.locator('.task-meta code').first().innerText()).trim();
    assert.match(worktree, /\.quelt-worktrees/);

    // The user commits the change in the worktree; the app's index and notes sit untracked in the
    // main checkout; a tracked edit there is refused first, the refusal in view beside the button.
    backend.git(worktree, 'add', '-A');
    backend.git(worktree, 'commit', '-qm', 'readme');
    mkdirSync(join(project, '.agents'), { recursive: true });
    writeFileSync(join(project, '.agents', 'mcp_config.json'), '{}\n');
    writeFileSync(join(project, 'AGENTS.md'), '# 约定\n');
    writeFileSync(join(project, 'a.txt'), 'edited\n');
    // Enough other worktrees that the panel's foot lies below its clipped edge.
    for (let i = 1; i <= 10; i++) await backend.invoke('git_worktree_create', { projectPath: project, branch: `side-${i}` });
    await item.getByRole('button', { name: '在 Worktree 面板中打开' }).click();
    const panel = page.locator('.worktree-panel');
    const row = panel.locator('.worktree[aria-current="true"]');
    await row.getByRole('button', { name: '合并并移除' }).and(page.locator(':focus')).waitFor();
    assert.equal(await row.locator('.worktree-branch').innerText(), `quelt/delivery-${id}`);
    await page.keyboard.press('Enter');
    await panel.getByRole('button', { name: '确认合并' }).click();
    const refusal = panel.getByRole('alert').filter({ hasText: '主仓库工作区有未提交改动，请先暂存或提交主仓库改动后再合并' });
    await assertInView(refusal, 'the refused merge');
    // It stays until dismissed.
    await refusal.getByRole('button', { name: '关闭提示' }).click();
    await refusal.waitFor({ state: 'detached' });

    backend.git(project, 'checkout', '--', 'a.txt');
    await panel.getByRole('button', { name: '确认合并' }).click();
    const merged = panel.getByRole('status').filter({ hasText: `已将分支「quelt/delivery-${id}」合并到` });
    await assertInView(merged, 'the merge');
    await row.waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(project, 'src', 'readme.txt'), 'utf8').trim(), '中文说明');
    assert.ok(existsSync(join(project, 'AGENTS.md')) && existsSync(join(project, '.agents', 'mcp_config.json')));
    assert.ok(!existsSync(worktree));
    assert.deepEqual(errors, []);
  });
});

// What the user gets wrong → the field named, and the backend's text as it is.
const REFUSALS = [
  ['an empty goal', { goal: ' ' }, '任务目标', '任务目标：请核对任务目标、允许改动路径和验收命令'],
  ['no allowed path', { scope: '' }, '允许改动路径（每行一个，目录以 / 结尾）', '允许改动路径：请核对任务目标、允许改动路径和验收命令'],
  ['a path climbing out', { scope: '../elsewhere/' }, '允许改动路径（每行一个，目录以 / 结尾）', '允许改动路径：路径包含跳转或无效前缀'],
  ['no command', { command: [' '] }, '命令 1 参数 1', '验收命令：请核对任务目标、允许改动路径和验收命令'],
  ['a model with a space', { model: 'my model' }, '实现模型', '实现模型：模型名称无效'],
];

test('a refused start names the field that is wrong, beside it, and puts the keyboard there', { skip }, async () => {
  await withBackend(shell.browser(), async (backend, openPage) => {
    gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    for (const [what, input, field, text] of REFUSALS) {
      const { region, form } = await newTaskForm(page, { scope: input.scope, command: input.command });
      if (input.goal !== undefined) await form.getByLabel('任务目标').fill(input.goal);
      if (input.model !== undefined) await form.getByRole('textbox', { name: '实现模型' }).fill(input.model);
      const flags = form.getByRole('region', { name: '危险项' });
      await flags.getByText('正在检查危险项…').waitFor({ state: 'detached' });
      // Flags the screening raises are acknowledged: the start itself is what is refused.
      for (const box of await flags.getByRole('checkbox').all()) await box.check();
      await form.getByRole('button', { name: '启动' }).click();
      const alert = form.getByRole('alert').filter({ hasText: text });
      await assertInView(alert, what);
      assert.equal(await alert.innerText(), text, what);
      const target = field === '实现模型' ? form.getByRole('textbox', { name: field }) : form.getByLabel(field, { exact: true });
      await target.and(page.locator(':focus')).waitFor();
      // The alert sits right under its field, not at the foot of the form.
      const [fieldBox, alertBox] = [await target.boundingBox(), await alert.boundingBox()];
      assert.ok(alertBox.y >= fieldBox.y && alertBox.y - (fieldBox.y + fieldBox.height) < 80, `${what}: ${JSON.stringify([fieldBox, alertBox])}`);
      await region.getByRole('button', { name: '关闭', exact: true }).click();
    }
    assert.equal(await page.locator('.task-item').count(), 0, 'nothing was started');
    assert.deepEqual(errors, []);
  });
});

// The backend hands its environment on to the terminals: here the stand-in's scripted hook turn.
async function withTerminalEnv(vars, work) {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  for (const [k, v] of Object.entries(vars)) v === undefined ? delete process.env[k] : (process.env[k] = v);
  try {
    await work();
  } finally {
    for (const [k, v] of Object.entries(saved)) v === undefined ? delete process.env[k] : (process.env[k] = v);
  }
}

test('the approval\'s refusal shows under 批准, in view in the side panel', { skip }, async () => {
  const turn = { QUELT_STANDIN_WRITE_TURN: '1', QUELT_STANDIN_CONVERSATION: 'conv-landing', QUELT_STANDIN_ECHO: undefined, QUELT_STANDIN_SCENARIO: undefined };
  await withTerminalEnv(turn, () => withBackend(shell.browser(), async (backend, openPage) => {
    const { page, panel } = await openEngineeringPanel(backend, openPage);
    await page.setViewportSize({ width: 1440, height: 600 });
    await panel.getByRole('button', { name: '开始 LITE' }).click();
    const form = panel.getByRole('form', { name: '批准本批次' });
    await form.getByRole('button', { name: '批准' }).click();
    const refusal = form.getByRole('alert').filter({ hasText: '请填写计划或任务说明、允许路径及有效的验收命令参数数组' });
    await assertInView(refusal, 'the refused approval');
    const [button, alert] = [await form.getByRole('button', { name: '批准' }).boundingBox(), await refusal.boundingBox()];
    assert.ok(alert.y >= button.y + button.height - 1, 'under the button');
  }));
});
