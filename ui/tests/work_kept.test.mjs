// What a user's work survives, against the real backend (quelt_ui_harness) with the stand-in agy:
// a reload of the page mid-work keeps the running agent, its tab and screen, the draft, the
// half-filled forms and the project; removing a project says which agents it ends and ends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { gitProject, openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

async function typeLine(page, line) {
  await page.locator('.terminal-view:visible .xterm').click();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

async function sessionCount(backend, want) {
  for (let i = 0; i < 100; i++) {
    if ((await backend.invoke('active_session_count')) === want) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.equal(await backend.invoke('active_session_count'), want);
}

test('a reload keeps the running agent with its tab and screen, the draft, the form and the project', { skip }, () =>
  withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await typeLine(page, 'before-reload');
    await waitForScreen(page, 'echo:before-reload');
    const tabId = await page.locator('.terminal-view:visible').getAttribute('data-tab');
    const gen = await page.locator('.terminal-view:visible').getAttribute('data-gen');
    await page.getByRole('textbox', { name: '草稿' }).fill('half-written instruction');
    await page.locator('#new-agy-model').fill('model-in-progress');

    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);

    // The same project, tab and process, its screen rebuilt, the draft and the field as left.
    await page.locator('.project[aria-current="true"]', { hasText: 'proj' }).waitFor();
    await page.getByRole('tab', { name: 'agy 1', selected: true }).waitFor();
    const view = page.locator('.terminal-view:visible');
    await page.locator(`.terminal-view[data-tab="${tabId}"][data-state="running"]`).waitFor();
    assert.equal(await view.getAttribute('data-gen'), gen);
    await waitForScreen(page, 'echo:before-reload');
    assert.equal(await page.getByRole('textbox', { name: '草稿' }).inputValue(), 'half-written instruction');
    assert.equal(await page.locator('#new-agy-model').inputValue(), 'model-in-progress');
    await sessionCount(backend, 1);

    // The agent still answers, in the tab, and the draft still goes to it.
    await typeLine(page, 'after-reload');
    await waitForScreen(page, 'echo:after-reload');
    await page.getByRole('button', { name: '发送' }).click();
    await waitForScreen(page, 'echo:half-written instruction');
    await sessionCount(backend, 1);
    assert.deepEqual(errors, []);
  }),
);

test('removing a project names its running agents, ends them, and adding it again brings no tab back', { skip }, () =>
  withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const project = join(realpathSync(backend.root), 'proj');
    const { page } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await sessionCount(backend, 1);

    await page.getByRole('button', { name: '移除项目 proj' }).click();
    const confirm = page.getByRole('group', { name: '确认移除' });
    await confirm.getByText('仍在运行的终端将被结束：agy 1').waitFor();

    // Cancelling keeps the agent.
    await confirm.getByRole('button', { name: '取消' }).click();
    await sessionCount(backend, 1);
    await page.getByRole('tab', { name: 'agy 1' }).waitFor();

    await page.getByRole('button', { name: '移除项目 proj' }).click();
    await confirm.getByRole('button', { name: '移除' }).click();
    await page.locator('.project', { hasText: 'proj' }).waitFor({ state: 'detached' });
    await sessionCount(backend, 0);

    await backend.answerDialog('folder', project);
    await page.getByRole('button', { name: '添加项目' }).click();
    await page.locator('.project[aria-current="true"]', { hasText: 'proj' }).waitFor();
    assert.equal(await page.getByRole('tablist', { name: '终端标签' }).getByRole('tab').count(), 0);
    await sessionCount(backend, 0);
  }),
);

// The page keeps what was typed once the change is rendered and its effects have run (after the
// next frame): the reload comes after that, as a user's does.
async function reloadPage(page) {
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 50))));
  await page.reload();
  await page.waitForFunction(() => window.__queltEventsOpen === true);
}

test('a reload keeps a half-filled new task and task group, and closing a form drops what it kept', { skip }, () =>
  withBackend(browser(), async (backend, openPage) => {
    gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();

    // A new task drafted by hand, half edited.
    await page.getByRole('button', { name: '新建任务' }).click();
    const region = page.getByRole('region', { name: '新建任务' });
    await region.getByLabel('任务需求').fill('加一个说明文件');
    await region.getByRole('button', { name: '手动填写' }).click();
    const form = region.getByRole('form', { name: '自动任务草稿' });
    await form.getByLabel('任务目标').fill('加一个说明文件，写清用途');
    await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').fill('src/');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('git');
    await form.getByLabel('实现引擎').selectOption('codex');
    await form.getByLabel('通过验收与评审后提交到任务分支（否则停在待查看）').check();

    await reloadPage(page);
    await form.waitFor();
    assert.equal(await form.getByLabel('任务目标').inputValue(), '加一个说明文件，写清用途');
    assert.equal(await form.getByLabel('允许改动路径（每行一个，目录以 / 结尾）').inputValue(), 'src/');
    assert.equal(await form.getByLabel('命令 1 参数 1', { exact: true }).inputValue(), 'git');
    assert.equal(await form.getByLabel('实现引擎').inputValue(), 'codex');
    assert.equal(await form.getByLabel('通过验收与评审后提交到任务分支（否则停在待查看）').isChecked(), true);

    // Starting over keeps the requirement; closing drops everything, across a reload too.
    await form.getByRole('button', { name: '重新整理' }).click();
    assert.equal(await region.getByLabel('任务需求').inputValue(), '加一个说明文件');
    await region.getByRole('button', { name: '关闭' }).click();
    await reloadPage(page);
    await page.getByRole('button', { name: '新建任务' }).click();
    assert.equal(await region.getByLabel('任务需求').inputValue(), '');
    await region.getByRole('button', { name: '关闭' }).click();

    // A task group: the view, the open form, its goal and a node's fields.
    await page.getByRole('tab', { name: '任务组' }).click();
    const view = page.getByRole('region', { name: '任务组' });
    await view.getByRole('button', { name: '新建任务组' }).click();
    const group = view.getByRole('form', { name: '新建任务组' });
    await group.getByLabel('任务组目标').fill('两个文件');
    await group.getByRole('button', { name: '添加任务' }).click();
    const third = group.getByRole('listitem', { name: '任务 3' });
    await third.getByLabel('任务目标').fill('写入 c');
    await third.getByRole('group', { name: '前置任务' }).getByLabel('任务 1').check();

    await reloadPage(page);
    await group.waitFor();
    assert.equal(await page.getByRole('tab', { name: '任务组' }).getAttribute('aria-selected'), 'true');
    assert.equal(await group.getByLabel('任务组目标').inputValue(), '两个文件');
    assert.equal(await group.getByRole('listitem').count(), 3);
    assert.equal(await third.getByLabel('任务目标').inputValue(), '写入 c');
    assert.equal(await third.getByRole('group', { name: '前置任务' }).getByLabel('任务 1').isChecked(), true);

    await group.getByRole('button', { name: '关闭' }).click();
    await reloadPage(page);
    await view.getByRole('button', { name: '新建任务组' }).click();
    assert.equal(await group.getByLabel('任务组目标').inputValue(), '');
    assert.equal(await group.getByRole('listitem').count(), 2);
    assert.deepEqual(errors, []);
  }),
);

test('a reload keeps the unsaved agent configuration edits while their files are as they were', { skip }, () =>
  withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const project = join(realpathSync(backend.root), 'proj');
    writeFileSync(join(project, 'AGENTS.md'), '原有说明\n');
    const { page, errors } = await openProject(openPage);
    await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
    const tab = (name) => page.getByRole('tab', { name, exact: true });
    const agentsMd = page.getByRole('region', { name: 'AGENTS.md' }).getByLabel('AGENTS.md 内容');
    const allow = page.getByRole('region', { name: '权限规则' }).getByLabel('允许（allow）');

    await tab('权限').click();
    await allow.fill('Read(*)');
    await tab('项目规则').click();
    await page.getByRole('alertdialog', { name: '未保存的修改' }).getByRole('button', { name: '继续编辑' }).click();
    await reloadPage(page);
    // The tab and the edit as left; the edit still counts as unsaved.
    assert.equal(await tab('权限').getAttribute('aria-selected'), 'true');
    assert.equal(await allow.inputValue(), 'Read(*)');
    await tab('项目规则').click();
    const prompt = page.getByRole('alertdialog', { name: '未保存的修改' });
    await prompt.getByText('权限规则有未保存的修改，离开后这些修改将丢失。').waitFor();
    await prompt.getByRole('button', { name: '放弃修改' }).click();

    await agentsMd.fill('原有说明\n新增一行');
    await reloadPage(page);
    assert.equal(await agentsMd.inputValue(), '原有说明\n新增一行');
    assert.equal(readFileSync(join(project, 'AGENTS.md'), 'utf8'), '原有说明\n');

    // Changed on disk meanwhile: the file as it is now, never the older edit over it.
    writeFileSync(join(project, 'AGENTS.md'), '别处改过\n');
    await reloadPage(page);
    await page.getByRole('region', { name: 'AGENTS.md' }).getByText('保存 AGENTS.md').waitFor();
    assert.equal(await agentsMd.inputValue(), '别处改过\n');
    await tab('规则库').click();
    assert.equal(await page.getByRole('alertdialog', { name: '未保存的修改' }).count(), 0);
    // The permissions edit dropped before those reloads stays dropped.
    await tab('权限').click();
    assert.equal(await allow.inputValue(), '');
    assert.deepEqual(errors, []);
  }),
);
