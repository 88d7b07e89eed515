// A group's run in the "任务组" view. Against a fake backend: a node handing off, the integration
// node and `integrated` in the graph, a node's input tree and verified version in its panel. Against
// the real backend: a goal decomposed by the stand-in agy, edited, previewed and started; the
// dependent node starts only once its predecessor is ready, with that change staged in its
// worktree, and the integration node ends `integrated`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { emit, fakeBackend, servedShell, withBackend } from './harness.mjs';
import { gitProject, openProject, skip, standinProject } from './standin_project.mjs';
import { deliveryTask } from './delivery_records.mjs';

const scripts = mkdtempSync(join(tmpdir(), 'quelt-group-run-ui-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;

const agyAnswer = (structured) => `out ${JSON.stringify({ status: 'SUCCESS', response: '', structured_output: structured })}`;
const PROPOSAL = {
  nodes: [
    { goal: '写 src/readme.txt', scope: ['src/'], commands: [['test', '-s', 'src/readme.txt']], acceptance: ['readme 存在'], dependencies: [] },
    {
      goal: '写 docs/guide.txt',
      scope: ['docs/'],
      // The predecessor's change is there before this node's own work is checked.
      commands: [['test', '-s', 'src/readme.txt'], ['test', '-s', 'docs/guide.txt']],
      acceptance: ['guide 存在'],
      dependencies: [1],
    },
  ],
  integrationCommands: [['test', '-s', 'docs/guide.txt']],
  questions: [],
};
// The calls in order: the decomposition, node 1's implementer, node 2's implementer (the harness
// reviews with its own scripted reviewer).
const implement = (path, item) =>
  [`write ${path} 内容`, agyAnswer({ summary: `写了 ${path}`, acceptance: [{ item, status: 'done', evidence: '已写入' }] })].join('\n');
writeFileSync(
  scenario,
  [`structured ${JSON.stringify(PROPOSAL)}`, implement('src/readme.txt', 'readme 存在'), implement('docs/guide.txt', 'guide 存在')].join(
    '\n---\n',
  ) + '\n',
);

const shell = servedShell();

const PROJECT = '/work/p';
const INPUT = 'a'.repeat(40);
const VERIFIED = 'b'.repeat(64);
const attempt = (id, stage, detail, more = {}) => deliveryTask(id, stage, { detail, ...more });
const nodeOf = (dependencies, integration, attempts) => ({
  dependencies,
  integration,
  request: { goal: integration ? '集成验收' : `节点目标 ${dependencies.length}`, scope: [], commands: [], acceptance: [] },
  attempts,
});
const groupOf = (stage, nodes) => ({ id: 'g1', goal: '两步加集成', sourcePath: PROJECT, base: 'c'.repeat(40), stage, nodes });

test('the graph shows a node handing off, then the integration node integrated; a panel shows the proof', async () => {
  let group = groupOf('running', [
    nodeOf([], false, [attempt('t1', 'ready', '已通过验收和审核，可查看任务产物', { input: INPUT, verified: VERIFIED })]),
    nodeOf([0], false, [attempt('t2', 'queued', '正在核对并交接前置任务改动', { input: '', verified: '' })]),
    nodeOf([0, 1], true, [attempt('t3', 'waiting', '等待前置任务', { input: '', verified: '' })]),
  ]);
  const backend = fakeBackend({
    get_config: () => ({ projects: [{ path: PROJECT, name: 'p' }], settings: { theme: 'dark', modelPrices: {} } }),
    auto_delivery_list: () => [],
    delivery_group_list: () => [group],
  });
  const { page, errors } = await shell.open(backend);
  await page.locator('.project', { hasText: 'p' }).click();
  await page.getByRole('button', { name: '任务中心' }).click();
  await page.getByRole('tab', { name: '任务组' }).click();
  await page.getByRole('button', { name: '两步加集成' }).click();
  const graph = page.getByRole('group', { name: '任务依赖图' });
  await graph.getByRole('button', { name: '任务 2：正在交接' }).waitFor();
  await graph.getByRole('button', { name: '集成验收：等待派发' }).waitFor();

  await graph.getByRole('button', { name: '任务 1：已通过' }).click();
  const panel = page.getByRole('region', { name: '任务 1 的尝试' });
  assert.deepEqual(await panel.locator('.group-attempt-proof dt').allInnerTexts(), ['输入树', '已验证版本']);
  assert.deepEqual(await panel.locator('.group-attempt-proof code').allInnerTexts(), [INPUT, VERIFIED]);
  // A node not handed off yet has nothing to show.
  await graph.getByRole('button', { name: '任务 2：正在交接' }).click();
  assert.equal(await page.getByRole('region', { name: '任务 2 的尝试' }).locator('.group-attempt-proof').count(), 0);

  group = groupOf('integrated', [
    group.nodes[0],
    nodeOf([0], false, [attempt('t2', 'ready', '已通过验收和审核，可查看任务产物', { input: INPUT, verified: VERIFIED })]),
    nodeOf([0, 1], true, [attempt('t3', 'integrated', '集成验收通过，改动保留在独立工作树，未提交或合并', { input: INPUT, verified: VERIFIED })]),
  ]);
  await emit(page, 'delivery-changed', {});
  await graph.getByRole('button', { name: '集成验收：集成验收通过' }).waitFor();
  await page.locator('.group-item[data-stage="integrated"]').getByText('集成验收通过').first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a decomposed group runs its nodes in order and its integration node ends integrated', { skip }, async () => {
  await withBackend(shell.browser(), async (backend, openPage) => {
    const { project, head } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '任务组' }).click();
    await page.getByRole('button', { name: '新建任务组' }).click();

    const form = page.getByRole('form', { name: '新建任务组' });
    await form.getByLabel('任务组目标').and(page.locator(':focus')).waitFor();
    await page.keyboard.type('写说明和指南');
    await form.getByRole('button', { name: 'AI 拆解' }).click();
    const second = form.getByRole('listitem', { name: '任务 2' });
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('.group-form-node textarea')].some((t) => t.value === want),
      PROPOSAL.nodes[1].goal,
    );
    assert.equal(await second.getByLabel('任务 1', { exact: true }).isChecked(), true);
    await second.getByLabel('任务目标').fill('写 docs/guide.txt（中文）');

    await form.getByRole('button', { name: '预览' }).click();
    const preview = form.getByRole('region', { name: '任务组预览' });
    await preview.waitFor();
    // Every danger item and both confirmations ticked.
    for (const box of await preview.getByRole('checkbox').all()) await box.check();
    await preview.getByRole('button', { name: '启动任务组' }).click();

    // The started group is opened; watch every stage the graph draws for the nodes.
    const graph = page.getByRole('group', { name: '任务依赖图' });
    await graph.waitFor();
    await page.evaluate(() => {
      window.__seen = [];
      const record = () => {
        const stages = [...document.querySelectorAll('.group-graph-node')].map((n) => n.dataset.stage).join(' ');
        if (window.__seen[window.__seen.length - 1] !== stages) window.__seen.push(stages);
      };
      record();
      new MutationObserver(record).observe(document.querySelector('.group-graph'), {
        subtree: true,
        attributes: true,
        attributeFilter: ['data-stage'],
      });
    });
    const integration = graph.locator('.group-graph-node[data-position="2"]');
    await integration.and(page.locator('[data-stage="integrated"]')).waitFor({ timeout: 120000 });
    assert.equal(await integration.getAttribute('aria-label'), '集成验收：集成验收通过');

    // Node 2 left `waiting` only once node 1 was ready.
    const seen = await page.evaluate(() => window.__seen);
    for (const stages of seen) {
      const [one, two] = stages.split(' ');
      if (two !== 'waiting') assert.equal(one, 'ready', seen.join(' | '));
    }
    assert.ok(seen.some((s) => s.split(' ')[1] !== 'waiting'));

    // Node 2's panel shows the tree it started from and the version it was verified at.
    await graph.locator('.group-graph-node[data-position="1"]').click();
    const attempts = page.getByRole('region', { name: '任务 2 的尝试' });
    const proof = attempts.locator('.group-attempt-proof code');
    await proof.first().waitFor();
    const [group] = await backend.invoke('delivery_group_list', { projectPath: project });
    const node = group.nodes[1].attempts[0];
    assert.match(node.input, /^[0-9a-f]{40}$/);
    assert.notEqual(node.verified, '');
    assert.deepEqual(await proof.allInnerTexts(), [node.input, node.verified]);

    // Node 2's worktree holds node 1's change staged; the source is untouched.
    const git = (cwd, ...args) => execFileSync('git', ['-C', cwd, ...args], { env: backend.env, encoding: 'utf8' });
    assert.match(git(node.worktree, 'diff', '--cached', '--name-only'), /src\/readme\.txt/);
    assert.equal(git(project, 'rev-parse', 'HEAD').trim(), head);
    assert.equal(git(project, 'status', '--porcelain'), '');
    assert.deepEqual(errors, []);
  });
});
