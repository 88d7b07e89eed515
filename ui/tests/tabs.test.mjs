// Terminal tabs as a new user meets them, against the real backend with the stand-in agy: the
// keyboard goes to a tab's terminal once it opens, closing a running tab asks first, names stay
// put when a tab closes, and a reloaded page leaves no process without its tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

async function projectPage(backend, openPage) {
  await standinProject(backend);
  return openProject(openPage);
}

const tabNames = (page) => page.locator('.terminal-tabs').getByRole('tab').allInnerTexts();

async function sessionCount(backend, want) {
  let count;
  for (let i = 0; i < 100; i++) {
    count = await backend.invoke('active_session_count');
    if (count === want) return count;
    await new Promise((r) => setTimeout(r, 50));
  }
  return count;
}

test('keys typed right after opening a tab reach its agent, and the button does not open another', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors } = await projectPage(backend, openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    // No wait: the first keys come before the process has started.
    await page.keyboard.type('fix the bug');
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'echo:fix the bug');
    assert.deepEqual(await tabNames(page), ['agy 1']);

    // Choosing a tab gives the keyboard to its terminal as well.
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.locator('.terminal-tabs').getByRole('tab', { name: 'agy 1' }).click();
    await page.keyboard.type('first again');
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'echo:first again');
    assert.deepEqual(await tabNames(page), ['agy 1', 'agy 2']);
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
    assert.deepEqual(errors, []);
  });
});

test('closing a running tab asks first; names stay when a tab in the middle closes', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors } = await projectPage(backend, openPage);
    for (let n = 0; n < 3; n++) {
      await page.getByRole('button', { name: '新建 agy' }).click();
      await page.locator('.terminal-view[data-state="running"]').nth(n).waitFor();
    }
    assert.equal(await sessionCount(backend, 3), 3);
    const second = page.locator('.terminal-tab', { has: page.getByRole('tab', { name: 'agy 2' }) });
    const dialog = page.getByRole('dialog', { name: '结束该终端中正在运行的进程？' });

    // Cancelled (Escape) the tab and its process stay.
    await second.getByRole('button', { name: '关闭终端' }).click();
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await tabNames(page), ['agy 1', 'agy 2', 'agy 3']);
    assert.equal(await sessionCount(backend, 3), 3);
    // …and so does 取消.
    await second.getByRole('button', { name: '关闭终端' }).click();
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await sessionCount(backend, 3), 3);

    // Confirmed from the keyboard, it closes and its process ends; the others keep their names.
    await second.getByRole('button', { name: '关闭终端' }).click();
    await dialog.waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '结束并关闭');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await tabNames(page), ['agy 1', 'agy 3']);
    assert.equal(await sessionCount(backend, 2), 2);
    await page.getByRole('button', { name: '新建 agy' }).click();
    assert.deepEqual(await tabNames(page), ['agy 1', 'agy 3', 'agy 4']);

    // A tab whose process has exited closes without a question.
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.locator('.terminal-view:visible .terminal-exit').waitFor();
    await page.locator('.terminal-tab', { has: page.getByRole('tab', { name: 'agy 4' }) }).getByRole('button', { name: '关闭终端' }).click();
    assert.deepEqual(await tabNames(page), ['agy 1', 'agy 3']);
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('a reloaded page leaves no process without its tab: it takes the running ones back, and closing one ends it', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page } = await projectPage(backend, openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    assert.equal(await sessionCount(backend, 1), 1);
    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    assert.deepEqual(await tabNames(page), ['agy 1']);
    assert.equal(await sessionCount(backend, 1), 1);
    await page.getByRole('button', { name: '关闭终端' }).click();
    await page.getByRole('button', { name: '结束并关闭' }).click();
    assert.equal(await sessionCount(backend, 0), 0);
  });
});
