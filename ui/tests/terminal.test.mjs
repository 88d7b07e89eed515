// Terminal tabs against the real backend (quelt_ui_harness) with the stand-in agy: start, typed
// input and its echo, resize, exit, stale generations, and the scrollback saved under the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startBackend, openRealShell, harnessBinary } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

// The backend hands its environment on to the terminals: the stand-in echoes lines until "exit".
process.env.QUELT_STANDIN_ECHO = '1';
process.env.QUELT_STANDIN_EXIT = '3';

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const screenText = (page) => page.locator('.terminal-view:visible .xterm-rows').innerText();

async function waitForScreen(page, text) {
  try {
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('.terminal-view')].some((v) => v.style.display !== 'none' && v.querySelector('.xterm-rows')?.textContent.includes(want)),
      text,
    );
  } catch {
    assert.ok((await screenText(page)).includes(text), `the screen never showed ${text}: ${await screenText(page)}`);
  }
}

async function typeLine(page, line) {
  await page.locator('.terminal-view:visible .xterm').click();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('an agy tab runs the CLI, echoes input, follows resizes, shows the exit and saves its text under the session', { skip }, async () => {
  const backend = await startBackend();
  let page;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });

    const opened = await openRealShell(browser, backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    const view = page.locator('.terminal-view:visible');
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    await waitForScreen(page, 'ready');

    await typeLine(page, 'hello');
    await waitForScreen(page, 'echo:hello');

    // Output of an older start of the same tab is not shown.
    const tabId = await view.getAttribute('data-tab');
    const gen = Number(await view.getAttribute('data-gen'));
    await page.evaluate(
      ([tabId, ptyGen]) =>
        window.__QUELT_IPC__.deliver('pty-data', JSON.stringify({ tabId, data: btoa('STALE-OUTPUT'), ptyGen })),
      [tabId, gen + 1000],
    );

    // A narrower window gives fewer columns, and the process sees the new size.
    const wide = Number(await view.getAttribute('data-cols'));
    await page.setViewportSize({ width: 900, height: 900 });
    await page.waitForFunction((before) => {
      const v = [...document.querySelectorAll('.terminal-view')].find((e) => e.style.display !== 'none');
      return v && Number(v.dataset.cols) > 0 && Number(v.dataset.cols) < before;
    }, wide);
    const cols = await view.getAttribute('data-cols');
    const rows = await view.getAttribute('data-rows');
    await typeLine(page, 'size');
    await waitForScreen(page, `size:${rows} ${cols}`);

    // The agent names its session in a status report; the tab's text is saved under that id.
    await page.evaluate(
      ([tabId, ptyGen]) =>
        window.__QUELT_IPC__.deliver('session-status', JSON.stringify({ tabId, sessionId: 'conv-1', ptyGen })),
      [tabId, gen],
    );
    const savedNow = async () => {
      for (let i = 0; i < 100; i++) {
        const text = await backend.invoke('scrollback_load', { projectPath: project, sessionId: 'conv-1' });
        if (text) return text;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    };
    // Asked to quit, the tab saves its text before it answers (the process still runs).
    await page.evaluate(() => window.__QUELT_IPC__.deliver('app-quitting', '999'));
    assert.ok((await savedNow())?.includes('echo:hello'));
    await backend.invoke('scrollback_delete', { projectPath: project, sessionId: 'conv-1' });

    await typeLine(page, 'exit');
    await page.locator('.terminal-exit', { hasText: '进程已退出，退出码 3' }).waitFor();
    assert.ok(!(await screenText(page)).includes('STALE-OUTPUT'));
    // …and again at the exit.
    const saved = await savedNow();
    assert.ok(saved?.includes('echo:hello'), saved);
    assert.ok(!saved.includes('STALE-OUTPUT'), saved);

    // Closing the tab is being done with it: the saved text goes too.
    await page.getByRole('button', { name: '关闭终端' }).click();
    await page.locator('.terminal-view').waitFor({ state: 'detached' });
    let gone = false;
    for (let i = 0; i < 100 && !gone; i++) {
      gone = (await backend.invoke('scrollback_load', { projectPath: project, sessionId: 'conv-1' })) === null;
      if (!gone) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(gone, 'the scrollback file outlived its tab');
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('a Claude Code tab starts the pinned claude CLI in the project folder', { skip }, async () => {
  // The stand-in records its arguments and folder under this prefix.
  let record;
  const backend = await startBackend({
    prepare: (root) => {
      record = join(root, 'claude-run');
      process.env.QUELT_STANDIN_RECORD = record;
    },
  });
  delete process.env.QUELT_STANDIN_RECORD;
  let page;
  try {
    const project = join(realpathSync(backend.root), 'plain');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    await backend.invoke('cli_set_path', { id: 'claude', path: join(dirname(STANDIN_AGY), 'claude') });
    const opened = await openRealShell(browser, backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'plain' }).click();
    await page.getByRole('button', { name: '新建 Claude Code' }).click();
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    await page.getByRole('tab', { name: 'Claude Code 1' }).waitFor();
    await typeLine(page, 'hi claude');
    await waitForScreen(page, 'echo:hi claude');
    const argv = readFileSync(`${record}.argv`, 'utf8').split('\0');
    assert.equal(argv[0], 'claude');
    assert.equal(readFileSync(`${record}.cwd`, 'utf8').trim(), project);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});
