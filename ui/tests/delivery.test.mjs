// The automatic task of the engineering drawer against the real backend: a draft by the stand-in
// agy with its question, a command turned into a shell call whose flag must be acknowledged
// before the start, the start's answer; and a draft by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

// The backend hands its environment on to agy: the print-mode run follows this scenario.
const scripts = mkdtempSync(join(tmpdir(), 'quelt-delivery-ui-'));
const scenario = join(scripts, 'scenario');
process.env.QUELT_STANDIN_SCENARIO = scenario;
process.env.QUELT_STANDIN_RECORD = join(scripts, 'rec');

const DRAFTED = {
  goal: '在 src/ 下加一个说明文件 readme.txt',
  scope: ['src/'],
  commands: [['git', 'status']],
  questions: ['说明文件用中文还是英文？'],
  acceptance: ['src/readme.txt 存在且非空'],
};
writeFileSync(scenario, `out 正在勘察项目\nout ${JSON.stringify({ status: 'SUCCESS', response: '', structured_output: DRAFTED })}\n`);

const browser = sharedBrowser();

test('a task drafted by agy and by hand, its shell command acknowledged, then started', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project, head } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    const panel = page.getByRole('complementary', { name: '工程模式' });
    await panel.getByRole('tab', { name: '自动任务' }).click();

    const page1 = panel.getByRole('region', { name: '自动任务' });
    const requirement = page1.getByLabel('任务需求');
    await requirement.and(page.locator(':focus')).waitFor();
    await page.keyboard.type('加一个说明文件');
    await page1.getByRole('button', { name: '由 agy 整理' }).click();

    const form = page1.getByRole('form', { name: '自动任务草稿' });
    await form.waitFor();
    assert.equal(await form.getByLabel('任务目标').inputValue(), DRAFTED.goal);
    await form.getByText('说明文件用中文还是英文？').waitFor();
    assert.equal(await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').inputValue(), 'src/');
    assert.equal(await form.getByLabel('命令 1 参数 2', { exact: true }).inputValue(), 'status');
    assert.match(await form.locator('.auto-task-base code').innerText(), new RegExp(`^${head.slice(0, 12)}$`));
    // agy ran read-only on the project.
    const argv = readFileSync(join(scripts, 'rec.argv'), 'utf8').split('\0');
    assert.equal(argv[argv.indexOf('--add-dir') + 1], project);

    const flags = form.getByRole('region', { name: '危险项' });
    await flags.getByText('没有需要确认的危险项。').waitFor();
    const start = form.getByRole('button', { name: '启动' });
    assert.equal(await start.isDisabled(), false);

    // The same check, now through a shell: each flag is acknowledged by its own box.
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('sh');
    await form.getByLabel('命令 1 参数 2', { exact: true }).fill('-c');
    await form.getByRole('group', { name: '验收命令 1' }).getByRole('button', { name: '添加参数' }).click();
    // Each edit screens again once typing pauses: the boxes to tick are those of the last one.
    const screened = page.waitForResponse(
      (r) => r.url().endsWith('/invoke') && /delivery_flags.*git status/.test(r.request().postData() ?? ''),
    );
    await form.getByLabel('命令 1 参数 3', { exact: true }).fill('git status');
    await screened;
    const boxes = flags.getByRole('checkbox');
    await boxes.first().waitFor();
    const count = await boxes.count();
    assert.ok(count >= 1);
    for (let i = 0; i < count; i++) {
      assert.equal(await start.isDisabled(), true, 'no start before every flag is acknowledged');
      await boxes.nth(i).check();
    }
    assert.equal(await start.isDisabled(), false);
    await form.getByLabel('回答 1').fill('中文');
    await start.click();
    // The started task, queued, with the way to the task centre.
    const started = form.getByRole('status').filter({ hasText: '任务已启动（排队中）：等待后台执行' });
    await started.getByRole('button', { name: '在任务中心查看' }).waitFor();

    // By hand: the goal as typed and the current base, nothing else.
    await form.getByRole('button', { name: '重新整理' }).click();
    await requirement.and(page.locator(':focus')).waitFor();
    await requirement.fill('手动的任务');
    await page1.getByRole('button', { name: '手动填写' }).click();
    await form.waitFor();
    assert.equal(await form.getByLabel('任务目标').inputValue(), '手动的任务');
    assert.equal(await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').inputValue(), '');
    assert.equal(await form.getByText('说明文件用中文还是英文？').count(), 0);
    assert.deepEqual(errors, []);
  });
});
