// Terminal links and the artifact centre against the real backend (quelt_ui_harness): the stand-in
// agy prints a relative path with a line range, an untrusted absolute path and a web link; each
// is clicked as a user would. Web links reach a stand-in browser registered only in the
// backend's own XDG folders, so no real browser starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openRealShell, startBackend } from './harness.mjs';
import { writeAgyData } from './agy_data.mjs';
import { sharedBrowser, skip, waitForScreen } from './standin_project.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
const browser = sharedBrowser();

// A stand-in handler for http and https that writes the URL it was given to `log`.
function registerStandinBrowser(root, log) {
  const bin = join(root, 'standin-bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'browser'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  chmodSync(join(bin, 'browser'), 0o755);
  const apps = join(root, 'backend', 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'standin-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Stand-in\nExec=${join(bin, 'browser')} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(join(root, 'backend', 'config'), { recursive: true });
  writeFileSync(
    join(root, 'backend', 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=standin-browser.desktop\nx-scheme-handler/https=standin-browser.desktop\n',
  );
}

// Hovers, then clicks, the first character of `text` on the visible terminal's screen.
async function clickOnScreen(page, text) {
  const at = await page.evaluate((want) => {
    const view = [...document.querySelectorAll('.terminal-view')].find((v) => v.style.display !== 'none');
    const screen = view.querySelector('.xterm-screen').getBoundingClientRect();
    const rows = [...view.querySelectorAll('.xterm-rows > div')];
    const cols = Number(view.getAttribute('data-cols'));
    const y = rows.findIndex((r) => r.textContent.includes(want));
    if (y < 0) return null;
    const x = rows[y].textContent.indexOf(want);
    const cell = { w: screen.width / cols, h: screen.height / rows.length };
    return { x: screen.left + (x + 1.5) * cell.w, y: screen.top + (y + 0.5) * cell.h };
  }, text);
  assert.ok(at, `${text} is not on the screen`);
  await page.mouse.move(at.x - 4, at.y);
  await page.mouse.move(at.x, at.y);
  // The link provider answers the hover; the pointer shows that the link is there.
  await page.locator('.terminal-view:visible .xterm-cursor-pointer').waitFor();
  await page.mouse.click(at.x, at.y);
}

async function waitForLine(path, want) {
  for (let i = 0; i < 200; i++) {
    if (existsSync(path) && readFileSync(path, 'utf8').split('\n').includes(want)) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.fail(`${want} never reached the stand-in browser`);
}

test('terminal links open the file view, ask before untrusted files and hand web links to the browser', { skip }, async () => {
  let project;
  let outside;
  let log;
  const backend = await startBackend({
    prepare: async (root) => {
      const real = realpathSync(root);
      project = join(real, 'proj');
      outside = join(real, 'outside');
      log = join(real, 'browser.log');
      mkdirSync(join(project, 'src'), { recursive: true });
      mkdirSync(outside, { recursive: true });
      writeFileSync(join(project, 'src', 'main.rs'), Array.from({ length: 30 }, (_, n) => `line ${n + 1}`).join('\n') + '\n');
      writeFileSync(join(outside, 'o.txt'), 'outside the project\n');
      registerStandinBrowser(real, log);
      process.env.QUELT_STANDIN_OUTPUT = `see src/main.rs#L3-L5\\nthen ${join(outside, 'o.txt')}\\ndocs https://example.com/docs\\n`;
      process.env.QUELT_STANDIN_WAIT = '1';
    },
  });
  const pages = [];
  try {
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    const { page, errors } = await openRealShell(browser(), backend);
    pages.push(page);
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'example.com/docs');

    // A relative path with a range: the file view at those lines, nothing asked.
    await clickOnScreen(page, 'src/main.rs#L3-L5');
    const view = page.getByRole('dialog', { name: '链接预览' });
    await view.locator('.code-line.marked').first().waitFor();
    assert.deepEqual(await view.locator('.code-line.marked .line-text').allInnerTexts(), ['line 3', 'line 4', 'line 5']);
    assert.equal(await view.locator('.link-readonly').count(), 0);
    await assert.doesNotReject(view.getByRole('button', { name: '用 VS Code 打开' }).waitFor());
    await view.getByRole('button', { name: '关闭' }).click();
    await view.waitFor({ state: 'hidden' });

    // An absolute path outside every trusted place: the backend asks, then the view is read-only.
    await backend.answerDialog('confirm', true);
    await clickOnScreen(page, join(outside, 'o.txt'));
    await view.waitFor();
    await view.locator('.link-readonly', { hasText: '只读' }).waitFor();
    await view.getByText('outside the project').waitFor();
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'hidden' });

    // A web link goes to the default browser, here the stand-in.
    await clickOnScreen(page, 'https://example.com/docs');
    await waitForLine(log, 'https://example.com/docs');
    assert.deepEqual(errors, []);
  } finally {
    for (const page of pages) await page.close();
    delete process.env.QUELT_STANDIN_OUTPUT;
    delete process.env.QUELT_STANDIN_WAIT;
    await backend.close();
  }
});

test('the artifact centre indexes a brain folder: search, favourite, open a snapshot', { skip }, async () => {
  let project;
  let brain;
  const backend = await startBackend({
    prepare: async (root, home) => {
      project = join(realpathSync(root), 'proj');
      mkdirSync(project, { recursive: true });
      const data = writeAgyData(home, project, [{ id: 'conv-1', title: 'First', lines: [] }]);
      brain = join(data, 'brain', 'conv-1');
      writeFileSync(join(brain, 'plan.md'), '# Plan\n\nfirst draft\n');
      writeFileSync(join(brain, 'plan.md.metadata.json'), JSON.stringify({ summary: 'The plan' }));
      writeFileSync(join(brain, 'notes.txt'), 'some notes\n');
      process.env.QUELT_STANDIN_ECHO = '1';
    },
  });
  const pages = [];
  try {
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    const { page, errors } = await openRealShell(browser(), backend);
    pages.push(page);
    page.setDefaultTimeout(15000);
    // A terminal of the project, for the reference below.
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await page.getByRole('button', { name: '产物中心' }).click();
    const list = page.getByRole('list', { name: '产物列表' });
    await list.locator('.artifact-row', { hasText: 'plan.md' }).waitFor();
    await list.locator('.artifact-row', { hasText: 'notes.txt' }).waitFor();
    await page.getByRole('button', { name: '刷新索引' }).waitFor();

    // The search box has the keyboard: typing filters at once.
    await page.keyboard.type('PLAN');
    await list.locator('.artifact-row', { hasText: 'notes.txt' }).waitFor({ state: 'detached' });
    assert.equal(await list.locator('.artifact-row').count(), 1);

    // A favourite survives the filter of favourites.
    const star = list.locator('.artifact-row', { hasText: 'plan.md' }).getByRole('button', { name: '收藏' });
    await star.click();
    await page.locator('.artifact-star[aria-pressed="true"]').waitFor();
    await page.getByRole('searchbox', { name: '搜索产物' }).fill('');
    await page.getByLabel('只看收藏').check();
    await list.locator('.artifact-row', { hasText: 'notes.txt' }).waitFor({ state: 'detached' });
    await list.locator('.artifact-row', { hasText: 'plan.md' }).waitFor();

    // The file changes and goes; the snapshot of the first text stays readable.
    writeFileSync(join(brain, 'plan.md'), '# Plan\n\nsecond draft, much longer\n');
    await page.getByRole('button', { name: '刷新索引' }).click();
    await page.getByText('正在刷新索引…').waitFor({ timeout: 2000 }).catch(() => {});
    await page.getByRole('button', { name: '刷新索引' }).waitFor();
    await list.locator('.artifact-row', { hasText: 'plan.md' }).locator('.artifact-open').click();
    const detail = page.getByRole('region', { name: '产物内容' });
    await detail.getByText('second draft').waitFor();
    const snapshots = detail.getByRole('tab', { name: /^快照/ });
    assert.equal(await snapshots.count(), 2);
    await snapshots.last().click();
    await detail.getByText('first draft').waitFor();

    // Reference: the path pasted into the project's terminal, brought forward, without a line
    // break (the stand-in would answer a line with "echo:").
    const planPath = join(brain, 'plan.md');
    await detail.getByRole('button', { name: '引用到终端' }).click();
    await waitForScreen(page, planPath);
    assert.ok(!(await page.locator('.terminal-view:visible .xterm-rows').innerText()).includes(`echo:${planPath}`));
    await page.getByRole('button', { name: '产物中心' }).click();
    await list.locator('.artifact-row', { hasText: 'plan.md' }).locator('.artifact-open').click();

    // Jump: the sessions page with the conversation brought forward and its artifacts listed.
    await detail.getByRole('button', { name: '跳转到会话' }).click();
    const row = page.locator('.session-row.focused[data-id="conv-1"]');
    await row.waitFor();
    const own = row.getByRole('region', { name: '会话产物' });
    await own.getByRole('button', { name: /plan\.md/ }).click();
    await own.getByText('second draft').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    for (const page of pages) await page.close();
    delete process.env.QUELT_STANDIN_ECHO;
    await backend.close();
  }
});

test('trusted link folders are added through the folder picker and removed in settings', { skip }, async () => {
  const backend = await startBackend();
  const pages = [];
  try {
    const folder = join(realpathSync(backend.root), 'docs');
    mkdirSync(folder);
    const { page, errors } = await openRealShell(browser(), backend);
    pages.push(page);
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '设置' }).click();
    const section = page.getByRole('region', { name: '受信任的链接目录' });
    await section.getByText('尚未添加目录').waitFor();
    await backend.answerDialog('folder', folder);
    await section.getByRole('button', { name: '添加目录…' }).click();
    await section.getByText(folder).waitFor();
    await backend.answerDialog('folder', '/');
    await section.getByRole('button', { name: '添加目录…' }).click();
    await section.getByRole('alert').getByText('不能信任整个磁盘，请选择具体目录').waitFor();
    await section.getByRole('button', { name: `移除 ${folder}` }).click();
    await section.getByText('尚未添加目录').waitFor();
    assert.deepEqual((await backend.invoke('get_config')).trustedLinkDirs, undefined);
    assert.deepEqual(errors, []);
  } finally {
    for (const page of pages) await page.close();
    await backend.close();
  }
});

test('a path:line link opens at that line, and a path wrapped over two rows opens as one link', { skip }, async () => {
  let project;
  // Long enough to wrap in any terminal of this window, short enough for two rows.
  const deep = ['a'.repeat(60), 'b'.repeat(60), 'c'.repeat(60)].join('/');
  const backend = await startBackend({
    prepare: async (root) => {
      project = join(realpathSync(root), 'proj');
      mkdirSync(join(project, 'src', deep), { recursive: true });
      const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
      writeFileSync(join(project, 'src', 'notes.py'), lines(60));
      writeFileSync(join(project, 'src', deep, 'deep.py'), lines(10));
      process.env.QUELT_STANDIN_OUTPUT = `error at src/notes.py:14:3\\nsee src/${deep}/deep.py#L2\\n`;
      process.env.QUELT_STANDIN_WAIT = '1';
    },
  });
  const pages = [];
  try {
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    const { page, errors } = await openRealShell(browser(), backend);
    pages.push(page);
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'deep.py#L2');

    const view = page.getByRole('dialog', { name: '链接预览' });
    await clickOnScreen(page, 'src/notes.py:14');
    await view.locator('.code-line.marked').first().waitFor();
    assert.deepEqual(await view.locator('.code-line.marked .line-text').allInnerTexts(), ['line 14']);
    await view.getByText('第 14 行').waitFor();
    await view.getByRole('button', { name: '关闭' }).click();
    await view.waitFor({ state: 'hidden' });

    // The file name sits on the second row of the wrapped path.
    const rows = await page.locator('.terminal-view:visible .xterm-rows > div').allInnerTexts();
    const at = rows.findIndex((r) => r.includes('deep.py#L2'));
    assert.ok(at > 0 && !rows[at].includes('see src/'), `the path did not wrap: ${rows.join('|')}`);
    await clickOnScreen(page, 'deep.py#L2');
    await view.locator('.code-line.marked').first().waitFor();
    assert.deepEqual(await view.locator('.code-line.marked .line-text').allInnerTexts(), ['line 2']);
    assert.match(await view.locator('.link-path').innerText(), /deep\.py$/);
    assert.equal(await page.locator('.link-error').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    for (const page of pages) await page.close();
    delete process.env.QUELT_STANDIN_OUTPUT;
    delete process.env.QUELT_STANDIN_WAIT;
    await backend.close();
  }
});
