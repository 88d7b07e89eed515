// The settings page and the project list against the real backend (quelt_ui_harness): adding,
// selecting and removing projects, saving settings, and the backend's own words when it refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const ARG_ERROR = 'invalid args `settings` for command `update_settings`: ';

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Every test gets a backend of its own, started from an empty configuration, its page ready once
// the configuration has loaded.
const withBackend = (work) =>
  withRealBackend(browser, work, {
    ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
  });

const configFile = (backend) => join(backend.root, 'backend', 'data', 'quelt', 'config.json');
const savedConfig = (backend) => JSON.parse(readFileSync(configFile(backend), 'utf8'));

function folder(backend, name) {
  const dir = join(realpathSync(backend.root), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

const projectNames = (page) => page.locator('.sidebar .project').allInnerTexts();

async function openSettings(page) {
  await page.locator('.sidebar-settings').click();
  await page.locator('.settings-page #setting-theme').waitFor();
}

async function save(page) {
  await page.getByRole('button', { name: '保存设置' }).click();
  await page.locator('.settings-page .save-ok, .settings-page .error').first().waitFor();
}

test('the folder picked in the dialog becomes a project, or the backend says why not', { skip }, async (t) => {
  await withBackend(async (backend, openPage) => {
    const real = folder(backend, 'alpha');
    const link = join(backend.root, 'alpha-link');
    symlinkSync(real, link);
    const missing = join(realpathSync(backend.root), 'missing');
    const file = join(realpathSync(backend.root), 'notes.txt');
    writeFileSync(file, 'not a folder\n');
    // `picked` is the dialog's answer; null: the user cancelled it.
    const cases = [
      { name: 'cancelling the dialog changes nothing', picked: null, error: null, projects: [] },
      { name: 'a folder that does not exist', picked: missing, error: `目录不存在: ${missing}`, projects: [] },
      { name: 'a file is no folder', picked: file, error: `目录不存在: ${file}`, projects: [] },
      // The backend resolves the link; the page sends the dialog's answer as it came.
      { name: 'a link to a folder', picked: link, error: null, projects: [{ name: 'alpha', path: real }] },
      { name: 'the same folder again', picked: real, error: null, projects: [{ name: 'alpha', path: real }] },
      { name: 'cancelling leaves the projects as they are', picked: null, error: null, projects: [{ name: 'alpha', path: real }] },
    ];
    const { page, errors } = await openPage();
    const add = page.getByRole('button', { name: '添加项目' });
    // What the page asks the backend, as it goes over the wire.
    const sent = [];
    const callOf = (request) => (request.url().endsWith('/invoke') ? JSON.parse(request.postData()) : null);
    page.on('request', (request) => {
      const call = callOf(request);
      if (call) sent.push({ cmd: call.cmd, args: JSON.parse(call.args) });
    });
    const answered = (cmd) => page.waitForResponse((response) => callOf(response.request())?.cmd === cmd);
    for (const c of cases) {
      await t.test(c.name, async () => {
        await backend.answerDialog('folder', c.picked);
        sent.length = 0;
        const dialog = answered('plugin:dialog|open');
        const added = c.picked === null ? null : answered('add_project');
        await add.click();
        await dialog;
        await added;
        // Disabled from the click until the dialog and the backend have both answered.
        await page.locator('.project-add:not([disabled])').waitFor();
        const expected = [{ cmd: 'plugin:dialog|open', args: { directory: true, title: '选择项目文件夹' } }];
        if (c.picked !== null) expected.push({ cmd: 'add_project', args: { path: c.picked } });
        assert.deepEqual(sent, expected);
        if (c.error === null) {
          assert.equal(await page.locator('.sidebar .error').count(), 0);
        } else {
          assert.equal(await page.locator('.sidebar .error').innerText(), c.error);
        }
        assert.deepEqual(await projectNames(page), c.projects.map((p) => p.name));
        const titles = await page.locator('.sidebar .project').evaluateAll((els) => els.map((e) => e.title));
        assert.deepEqual(titles, c.projects.map((p) => p.path), 'listed under the canonical path');
        assert.deepEqual(
          (savedConfig(backend).projects ?? []).map((p) => p.path),
          c.projects.map((p) => p.path),
        );
      });
    }
    assert.deepEqual(errors, []);
    // What a fresh page gets from get_config.
    const again = await openPage();
    assert.deepEqual(await projectNames(again.page), ['alpha']);
  });
});

test('a project is selected by a click and removed only after confirmation', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const alpha = folder(backend, 'alpha');
    const beta = folder(backend, 'beta');
    await backend.invoke('add_project', { path: alpha });
    await backend.invoke('add_project', { path: beta });
    const { page, errors } = await openPage();
    const selected = () => page.locator('.sidebar .project[aria-current="true"]').allInnerTexts();

    assert.deepEqual(await projectNames(page), ['alpha', 'beta']);
    assert.deepEqual(await selected(), []);
    await page.locator('.project', { hasText: 'alpha' }).click();
    assert.deepEqual(await selected(), ['alpha']);
    await page.locator('.project', { hasText: 'beta' }).click();
    assert.deepEqual(await selected(), ['beta']);
    // The current project is what the other pages work on.
    assert.equal(await page.locator('.workspace-title').innerText(), 'beta');

    // Cancelling the confirmation leaves everything as it was.
    await page.getByRole('button', { name: '移除项目 beta' }).click();
    await page.getByRole('group', { name: '确认移除' }).getByRole('button', { name: '取消' }).click();
    assert.deepEqual(await projectNames(page), ['alpha', 'beta']);
    assert.deepEqual(await selected(), ['beta']);

    // Confirmed: gone from the list, the configuration and the selection.
    await page.getByRole('button', { name: '移除项目 beta' }).click();
    await page.getByRole('group', { name: '确认移除' }).getByRole('button', { name: '移除', exact: true }).click();
    await page.locator('.project-row', { hasText: 'beta' }).waitFor({ state: 'detached' });
    assert.deepEqual(await projectNames(page), ['alpha']);
    assert.deepEqual(await selected(), []);
    assert.equal(await page.locator('.workspace').count(), 0, 'no page works on a removed project');
    assert.deepEqual(savedConfig(backend).projects.map((p) => p.path), [alpha]);

    // Removed behind the page's back: the backend's refusal is shown as it comes.
    await backend.invoke('remove_project', { path: alpha });
    await page.getByRole('button', { name: '移除项目 alpha' }).click();
    await page.getByRole('group', { name: '确认移除' }).getByRole('button', { name: '移除', exact: true }).click();
    assert.equal(await page.locator('.sidebar .error').innerText(), '该项目已移除');
    assert.deepEqual(errors, []);
  });
});

// Each edit is made through its control; `saved` is what config.json then holds for the key.
const EDITS = [
  { key: 'theme', edit: (p) => p.locator('#setting-theme').selectOption('dark'), saved: 'dark' },
  { key: 'closeToTray', edit: (p) => p.locator('#setting-closeToTray').setChecked(false), saved: false },
  { key: 'preventIdleSleep', edit: (p) => p.locator('#setting-preventIdleSleep').setChecked(true), saved: true },
  { key: 'notifyOnAttention', edit: (p) => p.locator('#setting-notifyOnAttention').setChecked(false), saved: false },
  { key: 'notifyOnError', edit: (p) => p.locator('#setting-notifyOnError').setChecked(false), saved: false },
  { key: 'hookPort', edit: (p) => p.locator('#setting-hookPort').fill('0'), saved: 0 },
  { key: 'mobilePort', edit: (p) => p.locator('#setting-mobilePort').fill('65535'), saved: 65535 },
  { key: 'agyPath', edit: (p) => p.locator('#setting-agyPath').fill(' /opt/agy/bin/agy '), saved: ' /opt/agy/bin/agy ' },
  { key: 'mergeAppSessions', edit: (p) => p.locator('#setting-mergeAppSessions').setChecked(true), saved: true },
  // With no project registered, switching the index on installs and scans nothing.
  { key: 'indexEnabled', edit: (p) => p.locator('#setting-indexEnabled').setChecked(true), saved: true },
  { key: 'mobileFsEnabled', edit: (p) => p.locator('#setting-mobileFsEnabled').setChecked(true), saved: true },
  { key: 'mobileRelayUrl', edit: (p) => p.locator('#setting-mobileRelayUrl').fill('wss://relay.invalid/x'), saved: 'wss://relay.invalid/x' },
  { key: 'promptOptimizerModel', edit: (p) => p.locator('#setting-promptOptimizerModel').fill('qwen3'), saved: 'qwen3' },
  { key: 'sendShortcut', edit: (p) => p.locator('#setting-sendShortcut').fill('Mod+Enter'), saved: 'Mod+Enter' },
  { key: 'queueShortcut', edit: (p) => p.locator('#setting-queueShortcut').fill(''), saved: '' },
  {
    key: 'wrenko',
    edit: async (p) => {
      await p.locator('#setting-wrenko-enabled').setChecked(true);
      await p.locator('#setting-wrenko-baseUrl').fill('');
      await p.locator('#setting-wrenko-model').fill('local-7b');
    },
    saved: { enabled: true, baseUrl: '', model: 'local-7b' },
  },
  {
    key: 'modelPrices',
    // Typed as z, a and z again: the answer holds the later z and lists the keys in order.
    edit: async (p) => {
      const rows = [
        ['z', '1', '2', '0'],
        ['a', '3', '15', '0.3'],
        ['z', '-1', '0', '0.25'],
      ];
      for (const [i, row] of rows.entries()) {
        await p.getByRole('button', { name: '添加模型价格' }).click();
        const fields = ['key', 'inputPerMillion', 'outputPerMillion', 'cacheReadPerMillion'];
        for (const [j, name] of fields.entries()) await p.locator(`#setting-price-${i}-${name}`).fill(row[j]);
      }
    },
    saved: {
      a: { inputPerMillion: 3, outputPerMillion: 15, cacheReadPerMillion: 0.3 },
      z: { inputPerMillion: -1, outputPerMillion: 0, cacheReadPerMillion: 0.25 },
    },
  },
];

test('every edited setting is saved, and the page then shows the answer', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const before = savedConfig(backend).settings;
    const { page, errors } = await openPage();
    await openSettings(page);
    for (const e of EDITS) await e.edit(page);
    await save(page);
    assert.equal(await page.locator('.settings-page .save-ok').innerText(), '设置已保存');
    assert.equal(await page.locator('.settings-page .error').count(), 0);

    const after = savedConfig(backend).settings;
    const expected = { ...before, ...Object.fromEntries(EDITS.map((e) => [e.key, e.saved])) };
    assert.deepEqual(after, expected, 'the edited members changed and nothing else did');
    assert.deepEqual(Object.keys(after.modelPrices), ['a', 'z']);

    // The answer's price table replaces the typed rows.
    const priceKeys = () => page.locator('.price-row input[aria-label="模型"]').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(await priceKeys(), ['a', 'z']);

    // A fresh page shows the stored values in the same controls.
    const again = (await openPage()).page;
    await openSettings(again);
    assert.equal(await again.locator('#setting-theme').inputValue(), 'dark');
    assert.equal(await again.locator('#setting-closeToTray').isChecked(), false);
    assert.equal(await again.locator('#setting-hookPort').inputValue(), '0');
    assert.equal(await again.locator('#setting-agyPath').inputValue(), ' /opt/agy/bin/agy ');
    assert.equal(await again.locator('#setting-wrenko-baseUrl').inputValue(), '');
    assert.equal(await again.locator('#setting-price-1-cacheReadPerMillion').inputValue(), '0.25');
    assert.deepEqual(errors, []);
  });
});

test('a theme the page does not know is offered and kept by a save', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const stored = (await backend.invoke('get_config')).settings;
    await backend.invoke('update_settings', { settings: { ...stored, theme: 'solarized' } });
    const { page } = await openPage();
    await openSettings(page);
    assert.equal(await page.locator('#setting-theme').inputValue(), 'solarized');
    await page.locator('#setting-notifyOnDone').setChecked(false);
    await save(page);
    assert.equal(await page.locator('.settings-page .save-ok').innerText(), '设置已保存');
    const saved = savedConfig(backend).settings;
    assert.equal(saved.theme, 'solarized');
    assert.equal(saved.notifyOnDone, false);
  });
});

test('a value the backend refuses shows its message and changes nothing', { skip }, async (t) => {
  const cases = [
    { name: 'a port above u16', edit: (p) => p.locator('#setting-hookPort').fill('70000'), reason: 'invalid value: integer `70000`, expected u16' },
    { name: 'a negative port', edit: (p) => p.locator('#setting-mobilePort').fill('-1'), reason: 'invalid value: integer `-1`, expected u16' },
    { name: 'a port with a fraction', edit: (p) => p.locator('#setting-hookPort').fill('1.5'), reason: 'invalid type: floating point `1.5`, expected u16' },
    { name: 'an empty port', edit: (p) => p.locator('#setting-mobilePort').fill(''), reason: 'invalid type: null, expected u16' },
    {
      name: 'an empty price',
      edit: async (p) => {
        await p.getByRole('button', { name: '添加模型价格' }).click();
        await p.locator('#setting-price-0-key').fill('m');
        await p.locator('#setting-price-0-outputPerMillion').fill('');
      },
      reason: 'invalid type: null, expected f64',
    },
  ];
  await withBackend(async (backend, openPage) => {
    const file = readFileSync(configFile(backend), 'utf8');
    for (const c of cases) {
      await t.test(c.name, async () => {
        const { page, errors } = await openPage();
        await openSettings(page);
        await page.locator('#setting-closeToTray').setChecked(false);
        await c.edit(page);
        await save(page);
        assert.equal(await page.locator('.settings-page .error').innerText(), ARG_ERROR + c.reason);
        assert.equal(await page.locator('.settings-page .save-ok').count(), 0);
        assert.equal(readFileSync(configFile(backend), 'utf8'), file, 'config.json is untouched');
        assert.equal((await backend.invoke('get_config')).settings.closeToTray, true, 'nothing changed in memory');
        assert.equal(await page.locator('#setting-closeToTray').isChecked(), false, 'the edits stay for a correction');
        assert.deepEqual(errors, []);
      });
    }

    await t.test('a corrected value saves and clears the message', async () => {
      const { page } = await openPage();
      await openSettings(page);
      await page.locator('#setting-hookPort').fill('70000');
      await save(page);
      await page.locator('.settings-page .error').waitFor();
      await page.locator('#setting-hookPort').fill('45000');
      await page.getByRole('button', { name: '保存设置' }).click();
      await page.locator('.settings-page .save-ok').waitFor();
      assert.equal(await page.locator('.settings-page .error').count(), 0);
      assert.equal(savedConfig(backend).settings.hookPort, 45000);
    });
  });
});
