// The task centre's groups view. Against a fake backend: the graph's layers with the integration
// node last, each node coloured by its stage, a refusal shown in Chinese, the list read again on
// `delivery-changed`. Against the real backend with the stand-ins: a three-node group built by
// hand, previewed, acknowledged and started, two nodes running and one waiting, then all ready;
// another group canceled; a failed node retried behind its confirmation; the backend killed with
// two nodes running and started again over the same home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { emit, fakeBackend, servedShell, startBackend, withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';
import { deliveryTask } from './delivery_records.mjs';

const PROJECT = '/work/p';

const attempt = deliveryTask;

const request = (goal) => ({
  goal,
  scope: ['a/'],
  commands: [['true']],
  autoCommit: false,
  codingModel: null,
  reviewModel: null,
  codingFallbackModel: null,
  reviewFallbackModel: null,
  acceptance: ['完成'],
});

const node = (dependencies, attempts, integration = false) => ({
  dependencies,
  integration,
  request: request(integration ? '集成验收' : '改动'),
  attempts,
});

// 0 and 1 independent, 2 after 0, the integration node after all three.
const GROUP = {
  id: 'g1',
  goal: '拆分目标\n第二行',
  sourcePath: PROJECT,
  base: 'b'.repeat(40),
  stage: 'attention',
  nodes: [
    node([], [attempt('t0', 'ready')]),
    node([], [attempt('t1a', 'interrupted'), attempt('t1b', 'paused', { lastError: '验收失败' })]),
    node([0], [attempt('t2', 'coding')]),
    node([0, 1, 2], [attempt('t3', 'waiting')], true),
  ],
};

const shell = servedShell();

async function openGroups(backend) {
  const opened = await shell.open(backend);
  await opened.page.locator('.project', { hasText: 'p' }).click();
  await opened.page.getByRole('button', { name: '任务中心' }).click();
  await opened.page.getByRole('tab', { name: '任务组' }).click();
  return opened;
}

test('a group opens as its layered graph, coloured by stage, and shows refusals', async () => {
  let groups = [GROUP];
  const calls = [];
  const backend = fakeBackend({
    get_config: () => ({ projects: [{ path: PROJECT, name: 'p' }], settings: { theme: 'dark', modelPrices: {} } }),
    auto_delivery_list: () => [],
    delivery_group_list: ({ projectPath }) => {
      assert.equal(projectPath, PROJECT);
      return groups;
    },
    delivery_group_control: (args) => {
      calls.push(args);
      throw '任务组状态已改变，请刷新';
    },
  });
  const { page, errors } = await openGroups(backend);
  try {
    const item = page.locator('.group-item[data-group-id="g1"]');
    assert.equal(await item.locator('.group-state').innerText(), '需要处理');
    await item.locator('.group-toggle').click();
    const graph = item.getByRole('group', { name: '任务依赖图' });
    const nodes = graph.locator('.group-graph-node');
    assert.equal(await nodes.count(), 4);
    const xs = await nodes.evaluateAll((gs) => gs.map((g) => g.getAttribute('transform')));
    const x = (i) => Number(/translate\(([\d.]+),/.exec(xs[i])[1]);
    assert.equal(x(0), x(1), 'independent nodes share the first layer');
    assert.ok(x(2) > x(0), 'a node comes after its predecessor');
    assert.ok(x(3) > x(2), 'the integration node comes last');
    assert.equal(await graph.locator('.group-graph-edge').count(), 4);
    assert.deepEqual(await nodes.evaluateAll((gs) => gs.map((g) => g.dataset.stage)), ['ready', 'paused', 'coding', 'waiting']);
    const stroke = (i) => nodes.nth(i).locator('rect').evaluate((r) => getComputedStyle(r).stroke);
    assert.notEqual(await stroke(0), await stroke(1));
    assert.notEqual(await stroke(1), await stroke(2));
    assert.ok((await nodes.nth(1).textContent()).includes('第 2 次'));

    // The failed node's attempts, and its retry only after the old process is confirmed ended.
    await nodes.nth(1).click();
    const attempts = item.getByRole('region', { name: '任务 2 的尝试' });
    assert.equal(await attempts.locator('li').count(), 2);
    assert.ok((await attempts.innerText()).includes('验收失败'));
    const retry = attempts.getByRole('button', { name: '重试此任务' });
    assert.equal(await retry.isDisabled(), true);
    await attempts.getByLabel('已确认旧进程已结束').check();
    await retry.click();
    await item.getByRole('alert').getByText('任务组状态已改变，请刷新').waitFor();
    assert.deepEqual(calls, [{ id: 'g1', action: 'retry', taskId: 't1b', confirmedStopped: true }]);

    // A group event reads the list again.
    groups = [{ ...GROUP, stage: 'paused' }];
    await emit(page, 'delivery-changed', { id: 'group:g1', projectPath: PROJECT, stage: 'paused' });
    await item.locator('.group-state', { hasText: '已暂停' }).waitFor();
    await item.getByRole('button', { name: '恢复' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// Every agy call: waits for the release file, writes f.txt into the folder its goal (in the
// stand-in's own arguments) names, e/ only once allow-e exists, and answers its report.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-groups-ui-'));
const release = join(scripts, 'release');
const allowE = join(scripts, 'allow-e');
const REPORT = { summary: '写好了', acceptance: [{ item: '文件已写入', status: 'done', evidence: '已写' }], out_of_scope: [], notes: [] };
process.env.QUELT_STANDIN_SCENARIO = join(scripts, 'scenario');
writeFileSync(
  join(scripts, 'scenario'),
  [
    `wait ${release}`,
    `run p=$(tr '\\0' ' ' < /proc/$PPID/cmdline); for f in a b c d e; do case "$p" in *"FILE:$f"*) if [ $f != e ] || [ -e ${allowE} ]; then echo ok > $f/f.txt; fi;; esac; done`,
    `out ${JSON.stringify({ status: 'SUCCESS', response: '写好了', denied_actions: [], structured_output: REPORT })}`,
    '',
  ].join('\n'),
);

const browser = sharedBrowser();

function gitProject(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  for (const f of ['a', 'b', 'c', 'd', 'e']) mkdirSync(join(project, f), { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.invalid', '-C', project, ...args], { encoding: 'utf8' });
  git('init', '-q');
  for (const f of ['a', 'b', 'c', 'd', 'e']) writeFileSync(join(project, f, 'keep'), '\n');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  return { project, git };
}

const nodeRequest = (folder) => ({ ...request(`写入 FILE:${folder}`), scope: [`${folder}/`], commands: [['grep', '-q', 'ok', `${folder}/f.txt`]], acceptance: ['文件已写入'] });

async function fillNode(form, i, folder, command) {
  const n = form.getByRole('listitem', { name: `任务 ${i + 1}` });
  await n.getByLabel('任务目标').fill(`写入 FILE:${folder}`);
  await n.getByLabel('允许修改的路径（每行一个，项目内相对路径）').fill(`${folder}/`);
  for (let a = 0; a < command.length; a++) {
    if (a > 0) await n.getByRole('group', { name: '验收命令 1' }).getByRole('button', { name: '添加参数' }).click();
    await n.getByLabel(`命令 1 参数 ${a + 1}`, { exact: true }).fill(command[a]);
  }
  await n.getByLabel('验收标准（每行一条）').fill('文件已写入');
}

const stagesOf = (item) => item.locator('.group-graph-node').evaluateAll((gs) => gs.map((g) => g.dataset.stage));


async function waitStages(item, want) {
  const deadline = Date.now() + 60000;
  let seen;
  while (Date.now() < deadline) {
    seen = await stagesOf(item);
    if (want(seen)) return seen;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`stages ${JSON.stringify(seen)}`);
}

test('a group built by hand runs two nodes at once, is canceled or retried', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '任务组' }).click();
    const view = page.getByRole('region', { name: '任务组' });
    await view.getByText('此项目还没有任务组。').waitFor();
    await view.getByRole('button', { name: '新建任务组' }).click();

    const form = view.getByRole('form', { name: '新建任务组' });
    await form.getByLabel('任务组目标').and(page.locator(':focus')).waitFor();
    await page.keyboard.type('三个文件');
    await form.getByRole('button', { name: '添加任务' }).click();
    await fillNode(form, 0, 'a', ['grep', '-q', 'ok', 'a/f.txt']);
    await fillNode(form, 1, 'b', ['grep', '-q', 'ok', 'b/f.txt']);
    await fillNode(form, 2, 'c', ['sh', '-c', 'grep -q ok c/f.txt']);
    await form.getByRole('button', { name: '预览' }).click();
    const preview = form.getByRole('region', { name: '任务组预览' });
    await preview.waitFor();
    const start = preview.getByRole('button', { name: '启动任务组' });
    const flags = preview.getByRole('group', { name: '危险项（逐项确认）' }).getByRole('checkbox');
    assert.ok((await flags.count()) >= 1);
    for (let i = 0; i < (await flags.count()); i++) await flags.nth(i).check();
    assert.equal(await start.isDisabled(), true, 'both confirmations are asked for');
    await preview.getByLabel('已核对依赖关系，没有依赖关系的任务可以各自独立运行').check();
    await preview.getByLabel('已核对来源工作树与基线，只使用已提交的内容').check();
    await start.click();

    await view.locator('.group-item').first().getByRole('group', { name: '任务依赖图' }).waitFor();
    const first = await view.locator('.group-item').first().getAttribute('data-group-id');
    const item = view.locator(`.group-item[data-group-id="${first}"]`);
    const running = await waitStages(item, (s) => s.filter((x) => x !== 'waiting').length === 2);
    assert.deepEqual(running.filter((x) => x === 'waiting'), ['waiting']);
    assert.ok(running.slice(0, 2).every((x) => ['queued', 'coding'].includes(x)), JSON.stringify(running));

    // A second group waits behind the first one's two nodes; canceling it stops both.
    const p2 = await backend.invoke('delivery_group_preview', {
      projectPath: project,
      sourcePath: project,
      goal: '另一组',
      requests: [nodeRequest('d'), nodeRequest('e')],
    });
    await backend.invoke('delivery_group_start', { token: p2.token, ackFlags: p2.flags.map((f) => f.code), independent: true, baseline: true });
    const other = view.locator(`.group-item[data-group-id="${p2.token}"]`);
    await other.locator('.group-state', { hasText: '运行中' }).waitFor();
    await other.getByRole('button', { name: '取消任务组' }).click();
    await other.locator('.group-state', { hasText: '已取消' }).waitFor();

    writeFileSync(release, '');
    await waitStages(item, (s) => s.length === 3 && s.every((x) => x === 'ready'));
    await item.locator('.group-state', { hasText: '全部通过，待集成验证' }).waitFor();

    // A node that fails is retried once its old process is confirmed ended.
    const p3 = await backend.invoke('delivery_group_preview', {
      projectPath: project,
      sourcePath: project,
      goal: '重试组',
      requests: [nodeRequest('d'), nodeRequest('e')],
    });
    await backend.invoke('delivery_group_start', { token: p3.token, ackFlags: p3.flags.map((f) => f.code), independent: true, baseline: true });
    const third = view.locator(`.group-item[data-group-id="${p3.token}"]`);
    await third.locator('.group-state', { hasText: '需要处理' }).waitFor({ timeout: 60000 });
    await third.locator('.group-toggle').click();
    await third.locator('.group-graph-node[data-position="1"][data-stage="paused"]').click();
    const attempts = third.getByRole('region', { name: '任务 2 的尝试' });
    await attempts.getByLabel('已确认旧进程已结束').check();
    writeFileSync(allowE, '');
    await attempts.getByRole('button', { name: '重试此任务' }).click();
    await third.locator('.group-state', { hasText: '全部通过，待集成验证' }).waitFor({ timeout: 60000 });
    assert.ok((await third.locator('.group-graph-node[data-position="1"]').textContent()).includes('第 2 次'));
    assert.deepEqual(errors, []);
  });
});

async function nodeStages(backend, project) {
  const [group] = await backend.invoke('delivery_group_list', { projectPath: project });
  return { group, stages: group.nodes.map((n) => n.attempts[n.attempts.length - 1].stage) };
}

test('killed with two nodes running, the next start interrupts them and pauses the group', { skip }, async () => {
  rmSync(release, { force: true });
  const first = await startBackend();
  let second;
  try {
    const { project, git } = gitProject(first);
    await standinProject(first);
    const head = git('rev-parse', 'HEAD');
    const p = await first.invoke('delivery_group_preview', {
      projectPath: project,
      sourcePath: project,
      goal: '三个文件',
      requests: [nodeRequest('a'), nodeRequest('b'), nodeRequest('c')],
    });
    const id = await first.invoke('delivery_group_start', { token: p.token, ackFlags: p.flags.map((f) => f.code), independent: true, baseline: true });
    const deadline = Date.now() + 60000;
    for (;;) {
      const { stages } = await nodeStages(first, project);
      if (stages.join() === 'coding,coding,waiting') break;
      assert.ok(Date.now() < deadline, stages.join());
      await new Promise((r) => setTimeout(r, 200));
    }
    await first.kill();

    second = await startBackend({ reuse: first.root });
    const { group, stages } = await nodeStages(second, project);
    assert.equal(group.id, id);
    assert.deepEqual(stages, ['interrupted', 'interrupted', 'waiting']);
    assert.equal(group.stage, 'paused');
    assert.equal(group.nodes[0].attempts[0].detail, '应用退出，确认旧进程已结束后再重试');
    const failed = group.nodes[0].attempts[0].id;
    await assert.rejects(second.invoke('delivery_group_control', { id, action: 'retry', taskId: failed }), (e) => e === '请确认旧进程已结束');
    await second.invoke('delivery_group_control', { id, action: 'retry', taskId: failed, confirmedStopped: true });
    const after = await nodeStages(second, project);
    assert.deepEqual(after.stages, ['waiting', 'interrupted', 'waiting']);
    assert.equal(after.group.stage, 'paused');
    assert.equal(after.group.nodes[0].attempts.length, 2);
    assert.equal(git('rev-parse', 'HEAD'), head);
    assert.equal(git('status', '--porcelain'), '');
  } finally {
    // The killed backend's stand-ins are still waiting: let them end (they may still be writing
    // while the folder goes, hence the retries).
    writeFileSync(release, '');
    if (second) await second.close();
    else await rm(first.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});
