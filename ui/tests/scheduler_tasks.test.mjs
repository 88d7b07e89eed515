// Scheduled tasks end to end against the real backend: a daily check that runs now and reports
// its summary, a delivery with a standard expert that waits for approval with its danger flags,
// a pause that withdraws that wait, and a delete that keeps the run history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkA11yThemes, withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();

test('a check task runs now, a delivery waits for approval, pausing withdraws it, deleting keeps runs', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    writeFileSync(join(project, 'src', 'main.ts'), '// TODO: 拆分\nexport {};\n');
    await standinProject(backend);
    await backend.invoke('experts_save', {
      projectPath: project,
      preset: {
        id: '',
        revision: '',
        name: '测试专家',
        workingDir: '.',
        prompt: '先读代码',
        model: '',
        skills: [],
        mcp: [],
        permission: 'standard',
        output: '改动清单',
      },
    });
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '定时任务' }).click();
    const list = page.getByRole('region', { name: '定时任务列表' });
    const runs = page.getByRole('region', { name: '运行记录' });
    const form = page.getByRole('form', { name: '新建定时任务' });

    // A daily check at the schedule editor's default time, and its next run.
    await form.getByLabel('任务名称').fill('每日检查');
    await form.getByRole('button', { name: '保存' }).click();
    const check = list.getByRole('listitem', { name: '每日检查' });
    await check.waitFor();
    const stored = (await backend.invoke('scheduler_list')).tasks[0];
    assert.equal(stored.workDir, project);
    const nextText = await page.evaluate((ms) => {
      const d = new Date(ms);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    }, stored.nextAt);
    assert.equal(await check.locator('.scheduled-next').innerText(), `下次运行：${nextText}`);
    assert.equal(await form.getByLabel('任务名称').inputValue(), '', 'the form is blank for the next task');

    await check.getByRole('button', { name: '立即运行' }).click();
    const done = runs.getByRole('listitem', { name: '每日检查 已完成' });
    await done.waitFor();
    assert.equal(await done.locator('.scheduled-detail').innerText(), '检查 1 个源码和文档文件，TODO 1 处，FIXME 0 处，跳过 0 项');

    // A delivery in the project's folder, chosen through the folder dialog, with the expert.
    await form.getByLabel('任务名称').fill('夜间交付');
    await form.getByLabel('任务类型').selectOption('delivery');
    await backend.answerDialog('folder', project);
    await form.getByRole('button', { name: '选择文件夹…' }).click();
    await form.locator('.scheduled-folder-path', { hasText: project }).waitFor();
    await form.getByLabel('专家').selectOption({ label: '测试专家' });
    await form.getByLabel('任务目标').fill('补上测试');
    await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').fill('a.txt');
    const command = form.getByRole('group', { name: '验收命令 1' });
    await command.getByRole('textbox', { name: '命令 1 参数 1' }).fill('bash');
    // Each added field takes the focus, so arguments are typed straight in.
    await command.getByRole('button', { name: '添加参数' }).click();
    await page.keyboard.type('-c');
    await command.getByRole('button', { name: '添加参数' }).click();
    await page.keyboard.type('make');
    assert.equal(await command.getByRole('textbox', { name: '命令 1 参数 3' }).inputValue(), 'make');
    // One left empty goes away when the focus leaves it, and the page says so.
    await command.getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel('任务目标').focus();
    await form.getByRole('status').getByText('已移除命令 1 的空参数 4').waitFor();
    assert.equal(await command.getByRole('textbox').count(), 3);
    await form.getByRole('button', { name: '保存' }).click();
    const delivery = list.getByRole('listitem', { name: '夜间交付' });
    await delivery.waitFor();
    const saved = (await backend.invoke('scheduler_list')).tasks.find((t) => t.name === '夜间交付');
    assert.deepEqual(saved.request.commands, [['bash', '-c', 'make']]);
    assert.match(await delivery.innerText(), /后台交付/);

    await delivery.getByRole('button', { name: '立即运行' }).click();
    const pending = runs.getByRole('listitem', { name: '夜间交付 等待确认' });
    await pending.waitFor();
    assert.equal(await pending.locator('.scheduled-detail').innerText(), '后台交付需要逐次确认');
    const snapshot = pending.getByRole('group', { name: '待确认的交付' });
    assert.match(await snapshot.locator('.scheduled-goal').innerText(), /^专家角色：测试专家\n先读代码\n输出格式：改动清单\n\n补上测试$/);
    assert.match(await snapshot.innerText(), /测试专家/);
    const flags = snapshot.getByRole('list', { name: '危险项' }).getByRole('checkbox');
    assert.equal(await flags.count(), 1);
    assert.equal(await snapshot.getByRole('button', { name: '批准并启动' }).isDisabled(), true, 'not approvable until every flag is ticked');
    await checkA11yThemes(page, '定时任务 with a run waiting for approval');

    // Pausing changes the task, which withdraws the pending approval.
    await delivery.getByRole('button', { name: '暂停' }).click();
    await delivery.locator('.scheduled-paused').waitFor();
    const withdrawn = runs.getByRole('listitem', { name: '夜间交付 已取消' });
    await withdrawn.waitFor();
    assert.equal(await withdrawn.locator('.scheduled-detail').innerText(), '任务已变更，原确认已失效');
    assert.equal(await delivery.locator('.scheduled-next').innerText(), '下次运行：—');

    // Deleting asks first, and keeps the runs.
    await delivery.getByRole('button', { name: '删除' }).click();
    const keep = delivery.getByRole('button', { name: '保留' });
    assert.equal(await keep.evaluate((el) => el === document.activeElement), true);
    await delivery.getByRole('button', { name: '确认删除' }).click();
    await delivery.waitFor({ state: 'detached' });
    await withdrawn.waitFor();
    assert.equal((await backend.invoke('scheduler_list')).tasks.length, 1);
    assert.deepEqual(errors, []);
  });
});

test('a refused save says why in Chinese, and a stale edit offers the stored copy', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '定时任务' }).click();
    const list = page.getByRole('region', { name: '定时任务列表' });
    const form = page.getByRole('form', { name: '新建定时任务' });

    await form.getByLabel('任务名称').fill('   ');
    await form.getByRole('button', { name: '保存' }).click();
    await form.getByRole('alert').getByText('请输入有效的任务名').waitFor();
    await form.getByLabel('任务名称').fill('检查');
    await form.getByLabel('补跑宽限（分钟）').fill('1441');
    await form.getByRole('button', { name: '保存' }).click();
    await form.getByRole('alert').getByText('补跑宽限不能超过 24 小时').waitFor();
    await form.getByLabel('补跑宽限（分钟）').fill('30');
    await form.getByRole('button', { name: '保存' }).click();
    const row = list.getByRole('listitem', { name: '检查' });
    await row.waitFor();
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.match(await row.innerText(), new RegExp(`每天 09:00（${zone.replace('/', '\\/')}）`));

    // Edited here while something else pauses it: the save is refused, the stored copy offered.
    await row.getByRole('button', { name: '编辑' }).click();
    const edit = page.getByRole('form', { name: '编辑定时任务' });
    const name = edit.getByLabel('任务名称');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true, 'typing goes to the name');
    const [task] = (await backend.invoke('scheduler_list')).tasks;
    await backend.invoke('scheduler_pause', { id: task.id, paused: true });
    await row.locator('.scheduled-paused').waitFor();
    await name.fill('改名检查');
    await edit.getByRole('button', { name: '保存' }).click();
    await edit.getByRole('alert').getByText('任务已改变，请刷新后编辑').waitFor();
    await checkA11yThemes(page, '定时任务 editing a task that changed');
    await edit.getByRole('button', { name: '重新载入' }).click();
    await page.waitForFunction(() => document.querySelector('form[aria-label="编辑定时任务"] input')?.value === '检查');
    await page.getByRole('form', { name: '编辑定时任务' }).getByLabel('任务名称').fill('改名检查');
    await page.getByRole('form', { name: '编辑定时任务' }).getByRole('button', { name: '保存' }).click();
    await list.getByRole('listitem', { name: '改名检查' }).locator('.scheduled-paused').waitFor();
    assert.equal((await backend.invoke('scheduler_list')).tasks[0].version, 3);
    assert.deepEqual(errors, []);
  });
});
