// In-session delivery against the real backend: the switch on the automatic-task page installs the
// skill and the MCP entry, the stand-in agy of a terminal then proposes through the quelt-index
// server, and the proposal is edited, acknowledged and started from the page; a second is dismissed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const scripts = mkdtempSync(join(tmpdir(), 'quelt-delivery-session-ui-'));
const turn = join(scripts, 'turn');
// The backend hands its environment on to the terminals: each agy start runs the next list of
// this turn before it echoes lines (which keeps the terminal, and so its proposal, alive).
process.env.QUELT_STANDIN_TURN = turn;

const FIRST = {
  goal: '把登录失败的提示改清楚',
  scope: ['a.txt'],
  commands: [['sh', '-c', 'git status']],
  acceptance: ['登录失败时给出明确提示'],
};
const SECOND = { goal: '第二个提议', scope: ['a.txt'], commands: [['git', 'status']], acceptance: [] };

const browser = sharedBrowser();

test('a proposal from a terminal is edited, acknowledged and started; another is dismissed', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project, head } = gitProject(backend);
    const skill = join(project, '.agents', 'skills', 'auto-task', 'SKILL.md');
    // Each terminal waits until the switch has put the skill in place, then proposes.
    writeFileSync(
      turn,
      `wait ${skill}\nmcp delivery_propose ${JSON.stringify(FIRST)}\n---\nwait ${skill}\nmcp delivery_propose ${JSON.stringify(SECOND)}\n`,
    );
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    const panel = page.getByRole('complementary', { name: '工程模式' });
    await panel.getByRole('tab', { name: '自动任务' }).click();
    const autoTask = panel.getByRole('region', { name: '自动任务', exact: true });

    // The switch, with what it put in place.
    const inSession = autoTask.getByRole('region', { name: '会话内提议任务' });
    await inSession.getByText('技能 auto-task：未安装').waitFor();
    await inSession.getByLabel('允许 agy 会话提议自动任务').check();
    await inSession.getByText('技能 auto-task：已安装').waitFor();
    await inSession.getByText('MCP 条目 quelt-index：已登记').waitFor();
    assert.ok(existsSync(skill));
    const entry = JSON.parse(readFileSync(join(project, '.agents', 'mcp_config.json'), 'utf8')).mcpServers['quelt-index'];
    assert.deepEqual(entry.args, ['--mcp-index', '--project', project]);

    // The terminal's proposal arrives with its danger flag, and the drawer counts it.
    const proposals = autoTask.getByRole('region', { name: '待确认的任务提议' });
    const card = proposals.getByRole('article', { name: '任务提议' });
    await card.getByText(FIRST.goal).waitFor();
    await card.getByText('登录失败时给出明确提示').waitFor();
    await card.getByText(head.slice(0, 12)).waitFor();
    assert.match(await card.getByRole('list', { name: '危险项' }).innerText(), /^验收命令使用了解释器、shell/);
    assert.ok(await card.getByRole('button', { name: '确认启动' }).isDisabled(), 'not before the flag is acknowledged');
    await panel.getByRole('tab', { name: '自动任务' }).getByText('1', { exact: true }).waitFor();

    // Edited in the task form, acknowledged there, and started as the proposal's confirmation.
    await card.getByRole('button', { name: '编辑' }).click();
    const form = autoTask.getByRole('form', { name: '自动任务草稿' });
    const goal = form.getByLabel('任务目标');
    await goal.and(page.locator(':focus')).waitFor();
    assert.equal(await goal.inputValue(), FIRST.goal);
    await goal.fill('把登录失败的提示改清楚，并补一条说明');
    const flags = form.getByRole('region', { name: '危险项' });
    await flags.getByRole('checkbox').first().check();
    await form.getByRole('button', { name: '启动' }).click();
    await form.getByText(/^任务已启动/).waitFor();
    const tasks = await backend.invoke('auto_delivery_list', { projectPath: project });
    assert.equal(tasks.length, 1);
    assert.equal(tasks[0].goal, '把登录失败的提示改清楚，并补一条说明');
    assert.deepEqual(await backend.invoke('delivery_proposals', { projectPath: project }), []);

    // A second terminal proposes again; that one is dismissed.
    await form.getByRole('button', { name: '重新整理' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.getByRole('tab', { name: '自动任务' }).last().click();
    const second = page.getByRole('article', { name: '任务提议' }).filter({ hasText: SECOND.goal });
    await second.waitFor();
    await second.getByRole('button', { name: '忽略' }).click();
    await second.waitFor({ state: 'detached' });
    await page.getByText('已忽略任务提议').waitFor();
    assert.deepEqual(await backend.invoke('delivery_proposals', { projectPath: project }), []);
    assert.deepEqual(errors, []);
  });
});
