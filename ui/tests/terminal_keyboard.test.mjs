// The keyboard around terminals, against the real backend (quelt_ui_harness) with the stand-in
// agy: F6 leaves a terminal (which takes Tab itself) for the draft box and the side panel and
// comes back; the tab row is one stop whose arrow keys move along the tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

// Where the keyboard is: the terminal, the draft box, the side panel or a tab of the row.
const focusRegion = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el?.closest('.terminal-view')?.style.display === 'none') return 'hidden terminal';
    if (el?.closest('.terminal-host')) return `terminal ${el.closest('.terminal-view').dataset.tab}`;
    if (el?.closest('.draft-box')) return `draft ${el.closest('.terminal-view').dataset.tab}`;
    if (el?.closest('.sidebar')) return 'sidebar';
    if (el?.getAttribute('role') === 'tab') return `tab ${el.textContent}`;
    return el?.tagName ?? 'none';
  });

async function expectFocus(page, want) {
  for (let i = 0; i < 100 && (await focusRegion(page)) !== want; i++) await new Promise((ok) => setTimeout(ok, 30));
  assert.equal(await focusRegion(page), want);
}

test('F6 cycles terminal, draft box and side panel; the tab row moves by arrow keys', { skip }, () =>
  withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.locator('.terminal-view:visible[data-state="running"]').waitFor();
    await waitForScreen(page, 'ready');
    const ids = await page.locator('.terminal-view').evaluateAll((views) => views.map((v) => v.dataset.tab));
    assert.equal(ids.length, 2);
    const second = ids[1];

    // The key is named where the keyboard user looks for it.
    assert.match(await page.getByRole('tablist', { name: '终端标签' }).getAttribute('title'), /F6/);
    assert.match(await page.getByRole('textbox', { name: '草稿' }).getAttribute('title'), /F6/);

    await expectFocus(page, `terminal ${second}`);
    for (const want of [`draft ${second}`, 'sidebar', `terminal ${second}`]) {
      await page.keyboard.press('F6');
      await expectFocus(page, want);
    }
    await page.keyboard.press('Shift+F6');
    await expectFocus(page, 'sidebar');
    await page.keyboard.press('Shift+F6');
    await expectFocus(page, `draft ${second}`);
    await page.keyboard.press('Control+Shift+Tab');
    await expectFocus(page, `terminal ${second}`);

    // The agent never saw the keys: typing goes on where it was, without stray input.
    await page.keyboard.type('still-here');
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'echo:still-here');

    // One Tab stop on the row, the shown tab; arrows move and show, the keyboard stays on the row.
    const tabs = page.getByRole('tablist', { name: '终端标签' }).getByRole('tab');
    assert.deepEqual(await tabs.evaluateAll((t) => t.map((b) => b.tabIndex)), [-1, 0]);
    await page.getByRole('tab', { name: 'agy 2' }).focus();
    await page.keyboard.press('ArrowLeft');
    await expectFocus(page, 'tab agy 1');
    await page.getByRole('tab', { name: 'agy 1', selected: true }).waitFor();
    assert.equal(await page.locator('.terminal-view:visible').getAttribute('data-tab'), ids[0]);
    await page.keyboard.press('ArrowLeft');
    await expectFocus(page, 'tab agy 2');
    await page.keyboard.press('Home');
    await expectFocus(page, 'tab agy 1');
    await page.keyboard.press('End');
    await expectFocus(page, 'tab agy 2');
    assert.equal(await page.locator('.terminal-view:visible').getAttribute('data-tab'), second);
    assert.deepEqual(errors, []);
  }),
);
