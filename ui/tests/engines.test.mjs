// The engines section of the settings page against the real backend (quelt_ui_harness) with the
// stand-in CLIs on PATH: what detection finds, pinning Codex and Claude Code, the refusals, and
// agy's path, test run, update and environment conflicts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDINS = resolve(here, '..', '..', 'tests', 'fixtures', 'bin');
const CONFLICT_NAMES = ['GEMINI_API_KEY', 'GOOGLE_API_KEY', 'GOOGLE_GEMINI_BASE_URL'];

// The backend inherits this process's environment: the stand-ins come first on its PATH, and no
// API-key variable of the test's own environment reaches it.
process.env.PATH = `${STANDINS}:${process.env.PATH}`;
for (const name of CONFLICT_NAMES) delete process.env[name];

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A backend of its own per test; `env` is added to the environment it starts with.
async function withBackend(work, env = {}) {
  const saved = Object.fromEntries(Object.keys(env).map((name) => [name, process.env[name]]));
  Object.assign(process.env, env);
  try {
    await withRealBackend(browser, work, {
      ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
    });
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

const enginesFile = (backend) => join(backend.root, 'backend', 'data', 'quelt', 'cli-engines.json');
const card = (page, id) => page.locator(`.engines .engine[data-engine="${id}"]`);

async function openSettings(page) {
  await page.locator('.sidebar-settings').click();
  await card(page, 'claude').waitFor();
  await idle(page);
}

// Detection has answered and no other is under way.
async function idle(page) {
  await page.locator('.engines-detect:not([disabled])').waitFor();
}

async function facts(page, id) {
  const c = card(page, id);
  return {
    available: await c.getAttribute('data-available'),
    path: await c.locator('.engine-path').innerText(),
    version: await c.locator('.engine-version').innerText(),
    detail: await c.locator('.engine-detail').innerText(),
  };
}

function folder(backend, name) {
  const dir = join(realpathSync(backend.root), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// An agy whose runs the test steers with files beside it: "<command>.hold" keeps `--version` or
// `update` waiting until "<command>.go" appears, "version.fail" makes `--version` fail,
// "update.out" is what `update` prints, and "update.runs" gets a line per update run. Without
// arguments it is a terminal that runs until it is killed.
function scriptedAgy(dir) {
  const path = join(dir, 'agy');
  writeFileSync(
    path,
    `#!/bin/sh
here=$(dirname "$0")
gate() { if [ -e "$here/$1.hold" ]; then while [ ! -e "$here/$1.go" ]; do sleep 0.05; done; fi; }
case "$1" in
  --version)
    gate version
    if [ -e "$here/version.fail" ]; then echo "agy: 无法读取安装信息" >&2; exit 4; fi
    echo "agy 2.3.4-test" ;;
  update)
    echo run >> "$here/update.runs"
    gate update
    if [ -e "$here/update.out" ]; then cat "$here/update.out"; fi ;;
  *)
    echo waiting
    while :; do sleep 1; done ;;
esac
`,
  );
  chmodSync(path, 0o755);
  return path;
}

async function setAgyPath(backend, agyPath) {
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath } });
}

test('the engine list shows the stand-ins found on PATH, as cli_engines reports them', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await openSettings(page);
    const ids = await page.locator('.engines .engine').evaluateAll((els) => els.map((e) => e.dataset.engine));
    assert.deepEqual(ids, ['agy', 'codex', 'claude']);
    const names = await page.locator('.engines .engine-name').allInnerTexts();
    assert.deepEqual(names, ['Antigravity (agy)', 'Codex', 'Claude Code']);

    const expected = {
      agy: { detail: '来自系统 PATH，版本检测通过' },
      codex: { detail: 'PATH，版本检测通过；作为交互终端运行' },
      claude: { detail: 'PATH，版本检测通过；作为交互终端运行' },
    };
    for (const [id, e] of Object.entries(expected)) {
      assert.deepEqual(await facts(page, id), {
        available: 'true',
        path: join(STANDINS, id),
        version: `${id} 1.0.0-standin`,
        detail: e.detail,
      }, id);
    }
    // The page shows what the command answers, nothing of its own.
    const listed = await backend.invoke('cli_engines');
    for (const engine of listed) {
      const shown = await facts(page, engine.id);
      assert.equal(shown.path, engine.path);
      assert.equal(shown.version, engine.version);
      assert.equal(shown.detail, engine.detail);
    }

    const info = card(page, 'agy').locator('.agy-path-info');
    assert.equal(await info.innerText(), `${join(STANDINS, 'agy')}（系统 PATH）`);
    assert.equal(await info.getAttribute('data-source'), 'path');
    assert.equal(await card(page, 'claude').locator('.engine-pin-state').innerText(), '未指定，自动检测');
    assert.equal(await page.locator('.engine-conflicts').count(), 0, 'no conflicting variable is set');
    assert.deepEqual(errors, []);
  });
});

test('a Claude Code pin is kept across a reload, a broken one is named, and clearing it detects again', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const tools = folder(backend, 'tools');
    const pinned = join(tools, 'claude-pinned');
    symlinkSync(join(STANDINS, 'claude'), pinned);
    const { page, errors } = await openPage();
    await openSettings(page);
    const claude = card(page, 'claude');
    const field = page.getByLabel('Claude Code 可执行文件路径');
    const pinState = claude.locator('.engine-pin-state');

    // Stored trimmed, as the backend keeps it.
    await field.fill(`  ${pinned} `);
    await claude.getByRole('button', { name: '保存路径' }).click();
    await claude.locator('.engine-pin-state', { hasText: `已指定：${pinned}` }).waitFor();
    await idle(page);
    assert.deepEqual(await facts(page, 'claude'), {
      available: 'true',
      path: pinned,
      version: 'claude 1.0.0-standin',
      detail: '手动指定，版本检测通过；作为交互终端运行',
    });
    assert.equal((await facts(page, 'codex')).path, join(STANDINS, 'codex'), 'the other engine is left alone');
    assert.equal(readFileSync(enginesFile(backend), 'utf8'), `{\n  "paths": {\n    "claude": "${pinned}"\n  }\n}`);

    await page.reload();
    await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
    await openSettings(page);
    assert.equal(await field.inputValue(), pinned);
    assert.equal(await pinState.innerText(), `已指定：${pinned}`);
    assert.equal((await facts(page, 'claude')).path, pinned);

    // The pinned file goes away: the resolution refuses the pin instead of looking elsewhere.
    rmSync(pinned);
    await page.getByRole('button', { name: '重新检测' }).click();
    await claude.locator('.engine-pin-state', { hasText: '已指定但不可用' }).waitFor();
    await idle(page);
    assert.deepEqual(await facts(page, 'claude'), {
      available: 'false',
      path: '—',
      version: '—',
      detail: `手动配置的 claude 路径无效或不可执行：${pinned}`,
    });
    assert.equal(await pinState.innerText(), `已指定但不可用：${pinned}`);

    await claude.getByRole('button', { name: '清除' }).click();
    await claude.locator('.engine-pin-state', { hasText: '未指定，自动检测' }).waitFor();
    await idle(page);
    assert.equal(await field.inputValue(), '');
    assert.equal((await facts(page, 'claude')).path, join(STANDINS, 'claude'));
    assert.equal(readFileSync(enginesFile(backend), 'utf8'), '{\n  "paths": {}\n}');
    assert.equal(await claude.getByRole('button', { name: '清除' }).isDisabled(), true, 'nothing left to clear');

    // Enter in a pin's field saves that pin, not the settings form around it.
    const codex = card(page, 'codex');
    await page.getByLabel('Codex 可执行文件路径').fill(join(STANDINS, 'codex'));
    await page.getByLabel('Codex 可执行文件路径').press('Enter');
    await codex.locator('.engine-pin-state', { hasText: `已指定：${join(STANDINS, 'codex')}` }).waitFor();
    assert.equal((await facts(page, 'codex')).detail.startsWith('手动指定，'), true);
    assert.equal(await page.locator('.settings-page .save-ok').count(), 0, 'the settings were not saved');
    assert.deepEqual(errors, []);
  });
});

test('a path that cli_set_path refuses shows its message and pins nothing', { skip }, async (t) => {
  await withBackend(async (backend, openPage) => {
    const root = realpathSync(backend.root);
    const missing = join(root, 'missing', 'claude');
    const plain = join(root, 'claude.txt');
    writeFileSync(plain, '#!/bin/sh\n');
    chmodSync(plain, 0o644);
    const cases = [
      { name: 'a relative path', path: 'bin/claude', error: '请填写可执行文件的完整绝对路径。' },
      { name: 'a path that does not exist', path: missing, error: `指定路径不存在：${missing}` },
      { name: 'a folder', path: root, error: '指定路径必须是可执行文件，不能是目录。' },
      { name: 'a file without an execute bit', path: plain, error: '指定文件没有可执行权限。' },
    ];
    const { page, errors } = await openPage();
    await openSettings(page);
    const claude = card(page, 'claude');
    const field = page.getByLabel('Claude Code 可执行文件路径');
    for (const c of cases) {
      await t.test(c.name, async () => {
        await field.fill(c.path);
        await claude.getByRole('button', { name: '保存路径' }).click();
        await claude.locator('.error', { hasText: c.error }).waitFor();
        assert.equal(await claude.locator('.error').innerText(), c.error);
        assert.equal(await field.inputValue(), c.path, 'the typed path stays for a correction');
        assert.equal(await claude.locator('.engine-pin-state').innerText(), '未指定，自动检测');
        assert.equal(existsSync(enginesFile(backend)), false, 'cli-engines.json is not written');
      });
    }

    await t.test('a good path afterwards clears the message', async () => {
      await field.fill(join(STANDINS, 'claude'));
      await claude.getByRole('button', { name: '保存路径' }).click();
      await claude.locator('.engine-pin-state', { hasText: '已指定：' }).waitFor();
      assert.equal(await claude.locator('.error').count(), 0);
    });
    assert.deepEqual(errors, []);
  });
});

test('the agy test runs the located agy, shows its progress and then its answer', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const tools = folder(backend, 'tools');
    const agy = scriptedAgy(tools);
    await setAgyPath(backend, agy);
    const { page, errors } = await openPage();
    await openSettings(page);
    const agyCard = card(page, 'agy');
    const info = agyCard.locator('.agy-path-info');
    assert.equal(await info.innerText(), `${agy}（手动指定）`);
    assert.deepEqual(await facts(page, 'agy'), {
      available: 'true',
      path: agy,
      version: 'agy 2.3.4-test',
      detail: '手动指定路径，版本检测通过',
    });

    const job = agyCard.locator('.engine-job[data-job="test"]');
    const button = job.getByRole('button', { name: '测试 agy' });
    writeFileSync(join(tools, 'version.hold'), '');
    await button.click();
    assert.equal(await job.locator('.engine-progress').innerText(), '正在运行 agy --version…');
    assert.equal(await button.isDisabled(), true);
    // The rest of the page goes on answering while agy runs.
    await page.locator('#setting-closeToTray').setChecked(false);
    assert.equal(await page.locator('#setting-closeToTray').isChecked(), false);
    writeFileSync(join(tools, 'version.go'), '');
    await job.locator('.engine-result').waitFor();
    assert.equal(await job.locator('.engine-result').innerText(), 'agy 2.3.4-test');
    assert.equal(await job.locator('.engine-progress').count(), 0);
    assert.equal(await button.isDisabled(), false);

    // agy's own error text, as the runner reports it.
    writeFileSync(join(tools, 'version.fail'), '');
    await button.click();
    await job.locator('.error').waitFor();
    assert.equal(await job.locator('.error').innerText(), 'agy: 无法读取安装信息');
    assert.equal(await job.locator('.engine-result').count(), 0);

    // A setting that names a folder: the page says so, and the test runs the agy found on PATH.
    await page.locator('#setting-agyPath').fill(tools);
    await page.getByRole('button', { name: '保存设置' }).click();
    await agyCard.locator('.agy-path-info[data-source="manual-invalid"]').waitFor();
    assert.equal(await info.innerText(), `${join(STANDINS, 'agy')}（手动路径无效，已改用自动检测的位置）`);
    await button.click();
    await job.locator('.engine-result').waitFor();
    assert.equal(await job.locator('.engine-result').innerText(), 'agy 1.0.0-standin');
    await idle(page);
    assert.equal((await facts(page, 'agy')).detail, '手动路径无效，已按自动检测位置验证通过');
    assert.deepEqual(errors, []);
  });
});

test('the agy update shows its progress and report, and is refused while a terminal runs', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const tools = folder(backend, 'tools');
    const agy = scriptedAgy(tools);
    await setAgyPath(backend, agy);
    const { page, errors } = await openPage();
    await openSettings(page);
    const job = card(page, 'agy').locator('.engine-job[data-job="update"]');
    const button = job.getByRole('button', { name: '更新 agy' });
    const runs = () => (existsSync(join(tools, 'update.runs')) ? readFileSync(join(tools, 'update.runs'), 'utf8').split('\n').length - 1 : 0);

    writeFileSync(join(tools, 'update.hold'), '');
    await button.click();
    assert.equal(await job.locator('.engine-progress').innerText(), '正在更新 agy…');
    assert.equal(await button.isDisabled(), true);
    writeFileSync(join(tools, 'update.go'), '');
    await job.locator('.engine-result').waitFor();
    assert.equal(await job.locator('.engine-result').innerText(), '更新完成', 'a silent update');

    writeFileSync(join(tools, 'update.out'), '已更新到 2.4.0\n重启终端后生效\n');
    await button.click();
    await job.locator('.engine-result', { hasText: '2.4.0' }).waitFor();
    assert.equal(await job.locator('.engine-result').innerText(), '已更新到 2.4.0\n重启终端后生效');
    assert.equal(runs(), 2);

    const project = folder(backend, 'proj');
    await backend.invoke('add_project', { path: project });
    await backend.invoke('pty_spawn', {
      tabId: 'tab-1',
      cwd: project,
      args: [],
      cols: 80,
      rows: 24,
      colorScheme: 'dark',
      engine: 'agy',
      projectPath: project,
    });
    try {
      await button.click();
      await job.locator('.error').waitFor();
      assert.equal(
        await job.locator('.error').innerText(),
        '仍有 1 个会话在运行，请先关闭所有终端标签再执行更新（agy 可执行文件被占用时无法替换）',
      );
      assert.equal(runs(), 2, 'agy was not started');
    } finally {
      await backend.invoke('pty_kill', { tabId: 'tab-1' });
    }
    assert.deepEqual(errors, []);
  });
});

test('the API-key variables of the application environment are named under agy', { skip }, async () => {
  // Empty counts as set; the order is the backend's, not the environment's.
  await withBackend(
    async (backend, openPage) => {
      const { page, errors } = await openPage();
      await openSettings(page);
      const names = await card(page, 'agy').locator('.engine-conflicts li').allInnerTexts();
      assert.deepEqual(names, ['GEMINI_API_KEY', 'GOOGLE_GEMINI_BASE_URL']);
      assert.deepEqual(names, await backend.invoke('agy_env_conflicts'));
      assert.deepEqual(errors, []);
    },
    { GOOGLE_GEMINI_BASE_URL: '', GEMINI_API_KEY: 'placeholder' },
  );
});
