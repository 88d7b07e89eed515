// What a user's work survives, against the real backend (quelt_ui_harness) with the stand-in agy:
// a reload of the page mid-work keeps the running agent, its tab and screen, the draft and the
// project; removing a project says which agents it ends and ends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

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
