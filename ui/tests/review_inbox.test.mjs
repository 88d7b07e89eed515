// The review inbox as a user meets it, against the real backend with the stand-ins: a task runs to
// ready and its card appears; it is rejected with a reason, summarised by a stand-in gateway on
// loopback, and sent back for a revision whose danger flags are ticked one by one; the revision
// task then shows on the card and among the background tasks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkA11yThemes, withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();

// The backend hands its environment on to agy: each print-mode run takes the next list of steps.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-review-ui-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;

const ITEM = 'src/readme.txt 存在且非空';
const agyAnswer = (structured) => `out ${JSON.stringify({ status: 'SUCCESS', response: '', structured_output: structured })}`;
const IMPLEMENT = [
  'write src/readme.txt 中文说明',
  agyAnswer({ summary: '添加了 src/readme.txt', acceptance: [{ item: ITEM, status: 'done', evidence: '文件已写入' }] }),
].join('\n');
writeFileSync(scenario, `${IMPLEMENT}\n---\n${IMPLEMENT}\n`);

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

// Answers every completion with one summary and records what it was asked.
async function startGateway() {
  const bodies = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const reply = (value) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(value));
      if (req.url === '/v1/chat/completions') {
        bodies.push(JSON.parse(body));
        return reply({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: JSON.stringify({ summary: '说明文件已加入，待补测试' }) } }] });
      }
      if (req.url === '/v1/models') return reply({ data: [{ id: 'gm-1' }] });
      res.writeHead(404).end();
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { port: server.address().port, bodies, close: () => new Promise((ok) => server.close(ok)) };
}

test('a finished task is rejected, summarised and sent back for a revision from the inbox', { skip }, async () => {
  const gateway = await startGateway();
  try {
    await withBackend(browser(), async (backend, openPage) => {
      const { project, head } = gitProject(backend);
      await standinProject(backend, { wrenko: { enabled: true, baseUrl: `http://localhost:${gateway.port}/`, model: 'gm-1' } });
      const request = {
        goal: '加一个说明文件',
        scope: ['src/'],
        commands: [['sh', '-c', 'git status']],
        autoCommit: false,
        codingModel: null,
        reviewModel: null,
        codingFallbackModel: null,
        reviewFallbackModel: null,
        acceptance: [ITEM],
      };
      const flags = await backend.invoke('delivery_flags', { scope: request.scope, commands: request.commands });
      assert.ok(flags.length >= 1);
      const task = await backend.invoke('auto_delivery_start', {
        projectPath: project,
        sourcePath: project,
        request,
        expectedBase: head,
        ackFlags: flags.map((f) => f.code),
      });

      const { page, errors } = await openProject(openPage);
      await page.getByRole('button', { name: '审核收件箱' }).click();
      await page.getByRole('heading', { name: '审核收件箱' }).waitFor();
      // The card is written when the run ends; the page reads the list again on the task's events.
      const card = page.locator('.review-card').filter({ hasText: '自动交付 · 加一个说明文件' });
      await card.waitFor({ timeout: 90000 });
      assert.match(await card.innerText(), /待审核/);
      // The evidence names the stage in words and leads to the task.
      const evidence = card.getByRole('list', { name: '证据' });
      assert.match(await evidence.innerText(), new RegExp(`任务 ${task.id}`));
      assert.match(await evidence.innerText(), /阶段：已通过/);
      assert.doesNotMatch(await evidence.innerText(), /阶段 [a-z]/);
      await checkA11yThemes(page, '审核收件箱 with a card waiting for review');
      await evidence.getByRole('button', { name: '在任务中心查看' }).click();
      await page.locator(`.task-item[data-task-id="${task.id}"] .task-toggle[aria-expanded="true"]`).waitFor();
      await page.getByRole('button', { name: '审核收件箱' }).click();

      // A rejection needs its reason; the keyboard is already in the field.
      await card.getByRole('button', { name: '退回…' }).click();
      const reason = card.getByLabel('退回意见（必填）');
      await reason.and(page.locator(':focus')).waitFor();
      await card.getByRole('button', { name: '确认退回' }).click();
      await card.getByRole('alert').getByText('请填写退回意见').waitFor();
      await page.keyboard.type('请补一条测试');
      // A reload mid-way (once the typing is rendered and kept) finds the rejection open with its
      // reason, the keyboard in it.
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 50))));
      await page.reload();
      await page.waitForFunction(() => window.__queltEventsOpen === true);
      await card.getByLabel('退回意见（必填）').and(page.locator(':focus')).waitFor();
      assert.equal(await card.getByLabel('退回意见（必填）').inputValue(), '请补一条测试');
      await card.getByRole('button', { name: '确认退回' }).click();
      await card.getByText('已退回').waitFor();
      await card.getByText('审核意见 · 请补一条测试').waitFor();

      await card.getByRole('button', { name: '生成摘要' }).click();
      await card.getByLabel('摘要').getByText('说明文件已加入，待补测试').waitFor();
      assert.equal(gateway.bodies.length, 1);
      assert.match(gateway.bodies[0].messages[1].content, /审核意见 · 请补一条测试/);
      assert.doesNotMatch(gateway.bodies[0].messages[1].content, new RegExp(`任务 ${task.id}`));

      // The revision: its plan, each flag ticked before the start is offered.
      await card.getByRole('button', { name: '发起修订…' }).click();
      const plan = card.getByRole('region', { name: '修订计划' });
      await plan.getByText('在原任务的工作树中继续修订').waitFor();
      assert.match(await plan.innerText(), /修订要求：请补一条测试/);
      const start = plan.getByRole('button', { name: '启动修订' });
      const boxes = plan.getByRole('checkbox');
      const count = await boxes.count();
      assert.equal(count, flags.length);
      for (let i = 0; i < count; i++) {
        assert.equal(await start.isDisabled(), true, 'no start before every flag is ticked');
        await boxes.nth(i).check();
      }
      await start.click();
      await plan.getByRole('status').getByText('修订任务已启动').waitFor();
      await card.getByText('修订任务：').waitFor();
      await checkA11yThemes(page, '审核收件箱 with a card sent back for a revision');

      await page.getByRole('tab', { name: '后台任务' }).click();
      const row = page.locator(`.inbox-tasks tr[data-id="${task.id}"]`);
      await row.waitFor();
      assert.match(await row.innerText(), /proj/);
      await checkA11yThemes(page, '审核收件箱 后台任务');
      await row.getByRole('button').click();
      await page.getByRole('heading', { name: '任务中心' }).waitFor();
      await page.locator(`.task-item[data-task-id="${task.id}"]`).waitFor();

      // With the gateway off the card says where it is turned on instead of offering a summary that fails.
      const config = await backend.invoke('get_config');
      await backend.invoke('update_settings', { settings: { ...config.settings, wrenko: { ...config.settings.wrenko, enabled: false } } });
      await page.reload();
      await page.waitForFunction(() => window.__queltEventsOpen === true);
      await page.getByRole('button', { name: '审核收件箱' }).click();
      const first = card.first();
      await first.getByText('生成摘要需要本地模型网关：在 设置 → Wrenko 本地模型网关 中打开「启用本地模型网关」。').waitFor();
      assert.equal(await page.getByRole('button', { name: '生成摘要' }).count(), 0);
      await checkA11yThemes(page, '审核收件箱 with the gateway off');
      await first.getByRole('button', { name: '前往设置' }).click();
      await page.locator('#setting-wrenko-enabled:focus').waitFor();
      assert.deepEqual(errors, []);
    });
  } finally {
    await gateway.close();
  }
});
