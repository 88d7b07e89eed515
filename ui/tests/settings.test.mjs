// The settings page and the project list against the real backend (quelt_ui_harness): adding,
// selecting and removing projects, saving settings, and the backend's own words when it refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkA11yThemes, launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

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
    // `picked` is the dialog's answer; null: the user cancelled it. `notice`: what the list says
    // besides; `opened`: the project the main area then shows.
    const cases = [
      { name: 'cancelling the dialog changes nothing', picked: null, error: null, projects: [], opened: null },
      { name: 'a folder that does not exist', picked: missing, error: `目录不存在: ${missing}`, projects: [], opened: null },
      { name: 'a file is no folder', picked: file, error: `目录不存在: ${file}`, projects: [], opened: null },
      // The backend resolves the link; the page sends the dialog's answer as it came.
      { name: 'a link to a folder', picked: link, error: null, projects: [{ name: 'alpha', path: real }], opened: 'alpha' },
      {
        name: 'the same folder again',
        picked: real,
        error: null,
        notice: '该文件夹已在项目列表中',
        projects: [{ name: 'alpha', path: real }],
        opened: 'alpha',
      },
      { name: 'cancelling leaves the projects as they are', picked: null, error: null, projects: [{ name: 'alpha', path: real }], opened: 'alpha' },
    ];
    const { page, errors } = await openPage();
    // Before any project there is one line on what to do next.
    assert.equal(
      await page.locator('.main-area .empty-state').innerText(),
      '点击左侧「添加项目」选择一个文件夹，即可在这里浏览文件、启动智能体终端。',
    );
    const add = page.getByRole('button', { name: '添加项目' });
    // What the page asks the backend, as it goes over the wire.
    const sent = [];
    const callOf = (request) => (request.url().endsWith('/invoke') ? JSON.parse(request.postData()) : null);
    page.on('request', (request) => {
      const call = callOf(request);
      // An opened project reads its folder too; only the adding is asked about here.
      if (call && ['plugin:dialog|open', 'add_project'].includes(call.cmd)) sent.push({ cmd: call.cmd, args: JSON.parse(call.args) });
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
        if (c.notice) assert.equal(await page.locator('.sidebar .project-notice').innerText(), c.notice);
        else assert.equal(await page.locator('.sidebar .project-notice').count(), 0);
        assert.deepEqual(await projectNames(page), c.projects.map((p) => p.name));
        if (c.opened === null) {
          assert.equal(await page.locator('.workspace').count(), 0);
          assert.equal(await page.locator('.main-area .empty-state').count(), 1);
        } else {
          await page.locator('.workspace-title', { hasText: c.opened }).waitFor();
          assert.deepEqual(await page.locator('.sidebar .project[aria-current="true"]').allInnerTexts(), [c.opened]);
          assert.equal(await page.locator('.main-area .empty-state').count(), 0);
        }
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
    assert.equal(await page.locator('.main-area .empty-state').innerText(), '在左侧选择一个项目，即可在这里浏览文件、启动智能体终端。');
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
    // Escape cancels it too: the confirmation holds the keyboard on its safe answer.
    await page.getByRole('button', { name: '移除项目 beta' }).click();
    await page.getByRole('group', { name: '确认移除' }).getByRole('button', { name: '取消' }).and(page.locator(':focus')).waitFor();
    await checkA11yThemes(page, 'the project list asking to remove a project');
    await page.keyboard.press('Escape');
    await page.getByRole('group', { name: '确认移除' }).waitFor({ state: 'detached' });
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
  { key: 'agyPath', edit: (p) => p.locator('#setting-agyPath').fill(' /opt/agy/bin/agy '), saved: ' /opt/agy/bin/agy ' },
  { key: 'mergeAppSessions', edit: (p) => p.locator('#setting-mergeAppSessions').setChecked(true), saved: true },
  { key: 'promptOptimizerModel', edit: (p) => p.locator('#setting-promptOptimizerModel').fill('wrenko/m1'), saved: 'wrenko/m1' },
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
    await checkA11yThemes(page, '设置 after a save');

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

test('leaving with unsaved edits asks first, and Enter saves the section it is pressed in', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await openSettings(page);
    const usage = page.locator('.sidebar').getByRole('button', { name: '用量' });
    const question = page.getByRole('alertdialog', { name: '未保存的修改' });

    // Nothing edited: the page is left at once.
    await usage.click();
    await page.locator('.settings-page').waitFor({ state: 'detached' });
    await openSettings(page);

    // Edited: asked, kept on "继续编辑" (and on Escape), dropped on "放弃修改".
    await page.locator('#setting-agyPath').fill('/opt/other/agy');
    await usage.click();
    await question.getByText('设置有未保存的修改，离开后这些修改将丢失。').waitFor();
    await checkA11yThemes(page, '设置 asking about unsaved edits');
    await question.getByRole('button', { name: '继续编辑' }).click();
    await page.locator('#setting-agyPath:focus').waitFor();
    await usage.click();
    await page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#setting-agyPath').inputValue(), '/opt/other/agy');
    await usage.click();
    await question.getByRole('button', { name: '放弃修改' }).click();
    await page.locator('.settings-page').waitFor({ state: 'detached' });
    assert.notEqual(savedConfig(backend).settings.agyPath, '/opt/other/agy');

    // Enter in the image preferences saves them, not the page around them.
    await openSettings(page);
    const size = page.locator('[name=imagen-size]');
    await size.fill('16:9');
    await size.press('Enter');
    for (let i = 0; i < 50 && (await backend.invoke('imagen_settings_get')).size !== '16:9'; i++) await page.waitForTimeout(100);
    assert.equal((await backend.invoke('imagen_settings_get')).size, '16:9');
    assert.equal(await page.locator('.settings-page .save-ok', { hasText: '设置已保存' }).count(), 0);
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

// The page's own checks: each case is refused before anything is sent, in Chinese, one line a
// problem, and leaves the edits in place for a correction.
test('a value the page refuses is named in Chinese and nothing is sent', { skip }, async (t) => {
  const cases = [
    { name: 'a port above u16', edit: (p) => p.locator('#setting-hookPort').fill('70000'), message: '「Hook 端口」须为 0 到 65535 之间的整数' },
    { name: 'a negative port', edit: (p) => p.locator('#setting-hookPort').fill('-1'), message: '「Hook 端口」须为 0 到 65535 之间的整数' },
    { name: 'a port with a fraction', edit: (p) => p.locator('#setting-hookPort').fill('1.5'), message: '「Hook 端口」须为 0 到 65535 之间的整数' },
    { name: 'an empty port', edit: (p) => p.locator('#setting-hookPort').fill(''), message: '「Hook 端口」不能为空' },
    {
      name: 'empty prices, each named',
      edit: async (p) => {
        await p.getByRole('button', { name: '添加模型价格' }).click();
        await p.locator('#setting-price-0-key').fill('m');
        await p.locator('#setting-price-0-outputPerMillion').fill('');
        await p.getByRole('button', { name: '添加模型价格' }).click();
        await p.locator('#setting-price-1-inputPerMillion').fill('');
      },
      message: '模型价格「m」的输出价格不能为空\n模型价格第 2 行的输入价格不能为空',
    },
  ];
  await withBackend(async (backend, openPage) => {
    const file = readFileSync(configFile(backend), 'utf8');
    for (const c of cases) {
      await t.test(c.name, async () => {
        const { page, errors } = await openPage();
        const saves = [];
        page.on('request', (request) => {
          if (request.url().endsWith('/invoke') && JSON.parse(request.postData()).cmd === 'update_settings') saves.push(request);
        });
        await openSettings(page);
        await page.locator('#setting-closeToTray').setChecked(false);
        await c.edit(page);
        await save(page);
        assert.equal(await page.locator('.settings-page .error').innerText(), c.message);
        assert.equal(await page.locator('.settings-page .save-ok').count(), 0);
        assert.equal(saves.length, 0, 'update_settings was not called');
        assert.equal(readFileSync(configFile(backend), 'utf8'), file, 'config.json is untouched');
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

test('a refusal of the backend itself is shown in its own words, the system part explained', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await openSettings(page);
    // A folder where config.json should be: the checks pass and the write fails.
    const path = configFile(backend);
    const kept = readFileSync(path);
    rmSync(path);
    mkdirSync(path);
    try {
      await page.locator('#setting-closeToTray').setChecked(false);
      await save(page);
      const shown = await page.locator('.settings-page .error').innerText();
      assert.notEqual(shown, '');
      let refusal = null;
      try {
        await backend.invoke('update_settings', { settings: (await backend.invoke('get_config')).settings });
      } catch (e) {
        refusal = e;
      }
      // The backend's own words stay; the system's part is explained in Chinese around itself.
      const [own, system] = [refusal.slice(0, refusal.indexOf(': ') + 2), refusal.slice(refusal.indexOf(': ') + 2)];
      assert.ok(shown.startsWith(own), shown);
      assert.ok(shown.includes(system), shown);
      assert.ok(shown.includes('路径是文件夹'), shown);
    } finally {
      rmSync(path, { recursive: true });
      writeFileSync(path, kept);
    }
    assert.deepEqual(errors, []);
  });
});

// The settings without the credentials and the flags and masks the page gets in their place.
function withoutCredentials(settings) {
  const drop = (record, name) => {
    const rest = { ...record };
    delete rest[name];
    delete rest[`has${name[0].toUpperCase()}${name.slice(1)}`];
    delete rest[`${name}Mask`];
    return rest;
  };
  const imagen = drop(drop(settings.imagen, 'apiKey'), 'token');
  imagen.profiles = imagen.profiles.map((p) => drop(p, 'apiKey'));
  return { ...drop(settings, 'tunnelSecret'), imagen };
}

test('only the settings of what this build has are offered, and a save keeps the others', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page } = await openPage();
    await openSettings(page);
    // The relay is this build's: its two settings sit in the gateway's group.
    for (const key of ['mobileRelayEnabled', 'mobileRelayUrl']) {
      assert.equal(await page.locator(`#setting-${key}`).count(), 1, key);
    }
    const groups = await page.locator('.settings-group h2').allInnerTexts();
    for (const title of ['手机', '图像生成']) assert.ok(!groups.includes(title), title);
    assert.ok(groups.includes('隧道'), 'the tunnels are built');
    assert.ok(groups.includes('原型发布服务器'), 'the prototype workbench is built');
    assert.ok(groups.includes('文生图'), 'the image settings are built');
    // The draft box's shortcuts are this build's: shown with their values, and saved.
    assert.ok(groups.includes('输入框'));
    assert.equal(await page.locator('#setting-sendShortcut').inputValue(), 'Enter');
    assert.equal(await page.locator('#setting-queueShortcut').inputValue(), 'Mod+Enter');
    // The port's hint says when a change takes effect.
    assert.equal(
      await page.locator('.setting-row[data-key="hookPort"] .hint').innerText(),
      '更改后在下次启动应用时生效，已安装的 Hook 届时随之更新',
    );
    // What the backend holds: the harness's own hook port is in memory only.
    const before = (await backend.invoke('get_config')).settings;
    await page.locator('#setting-notifyOnDone').setChecked(false);
    await save(page);
    const saved = savedConfig(backend).settings;
    // The answer carries the credentials masked, the file in full.
    assert.deepEqual(withoutCredentials(saved), withoutCredentials({ ...before, notifyOnDone: false }));
    assert.equal(before.imagen.hasToken, saved.imagen.token !== '');
    assert.equal(before.imagen.token, '');
  });
});
