// "AI 拆解" in the task centre's groups view against the real backend: the stand-in agy splits the
// goal, its nodes fill the editors (dependencies shown by their 1-based numbers), its question is
// shown and its base goes on to the preview; a second decomposition waits until it is cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

// The backend hands its environment on to agy: the first print-mode run answers, the second hangs.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-group-draft-ui-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;
process.env.QUELT_STANDIN_RECORD = join(scripts, 'rec');

const PROPOSAL = {
  nodes: [
    { goal: '在 src/ 下实现解析', scope: ['src/'], commands: [['git', 'status']], acceptance: ['解析通过'], dependencies: [] },
    { goal: '在 docs/ 下写说明', scope: ['docs/'], commands: [['git', 'log', '-1']], acceptance: ['说明存在', '说明非空'], dependencies: [1] },
  ],
  integrationCommands: [['git', 'diff', '--cached', '--stat']],
  questions: ['说明用中文还是英文？'],
};
writeFileSync(scenario, `structured ${JSON.stringify(PROPOSAL)}\n---\nhang\n`);

const browser = sharedBrowser();

test('a goal decomposed by agy fills the group form and previews; a second one is cancelled', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project, head } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '任务组' }).click();
    await page.getByRole('button', { name: '新建任务组' }).click();

    const form = page.getByRole('form', { name: '新建任务组' });
    const goal = form.getByLabel('任务组目标');
    await goal.and(page.locator(':focus')).waitFor();
    await page.keyboard.type('解析并写说明');
    await form.getByRole('button', { name: 'AI 拆解' }).click();

    // The question and the nodes come with the same answer.
    await form.getByRole('region', { name: '待澄清问题' }).getByText('说明用中文还是英文？').waitFor();
    const second = form.getByRole('listitem', { name: '任务 2' });
    const first = form.getByRole('listitem', { name: '任务 1' });
    assert.equal(await first.getByLabel('任务目标').inputValue(), PROPOSAL.nodes[0].goal);
    assert.equal(await first.getByLabel('允许修改的路径（每行一个，项目内相对路径）').inputValue(), 'src/');
    assert.equal(await second.getByLabel('验收标准（每行一条）').inputValue(), '说明存在\n说明非空');
    assert.equal(await second.getByLabel('任务 1', { exact: true }).isChecked(), true);
    assert.equal(await first.getByLabel('任务 2', { exact: true }).isChecked(), false);
    assert.equal(await second.getByLabel('任务目标').inputValue(), PROPOSAL.nodes[1].goal);
    // agy ran read-only on the project.
    const argv = readFileSync(join(scripts, 'rec.argv'), 'utf8').split('\0');
    assert.equal(argv[argv.indexOf('--add-dir') + 1], project);

    // An edit, then the preview on the draft's base.
    await second.getByLabel('任务目标').fill('在 docs/ 下写中文说明');
    await form.getByRole('button', { name: '预览' }).click();
    const preview = form.getByRole('region', { name: '任务组预览' });
    await preview.waitFor();
    assert.equal(await preview.locator('code').first().innerText(), head.slice(0, 12));

    // The second decomposition hangs until it is cancelled.
    await form.getByRole('button', { name: 'AI 拆解' }).click();
    const cancel = form.getByRole('button', { name: '取消拆解' });
    await cancel.and(page.locator(':focus')).waitFor();
    await cancel.click();
    // A cancel that lands before agy has started fails the draft without the run's prefix.
    await form.getByRole('alert').getByText(/^(AI 拆解失败：)?用户取消了运行$/).waitFor();
    await form.getByRole('button', { name: 'AI 拆解' }).waitFor();
    assert.equal(await second.getByLabel('任务目标').inputValue(), '在 docs/ 下写中文说明');
    assert.deepEqual(errors, []);
  });
});
