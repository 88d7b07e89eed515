// The "账号库" section of "agy 账号" against the real backend on gnome-keyring in a private
// session bus: two logins saved, a note edited, a switch to the other that completes and moves
// the mirror file, a switch that agy's answer rolls back, a recovery warning a start raised and
// the user resolves; and the message a machine without a secret store gets.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, startBackend, openRealShell, harnessBinary, servedShell } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
const A = 'alpha@example.invalid';
const B = 'beta@example.invalid';
const credential = (token) => 'go-keyring-base64:' + Buffer.from(JSON.stringify({ token })).toString('base64');

const work = await mkdtemp(join(tmpdir(), 'quelt-vault-ui-'));
const statusSeq = join(work, 'status');
await mkdir(statusSeq);
process.env.QUELT_STANDIN_LOGIN_STATE = join(work, 'login-state');
process.env.QUELT_STANDIN_LOGIN_STATUS_SEQ = statusSeq;
const signedIn = (email) => `Signed in as ${email} (Google).\n`;
const loggedInAs = (email) => writeFile(process.env.QUELT_STANDIN_LOGIN_STATE, signedIn(email));
// The next answers of `agy login --status`, one per call.
const statusAnswers = async (...emails) => {
  for (const [i, e] of emails.entries()) await writeFile(join(statusSeq, String(i + 1)), signedIn(e));
};

// A private session bus with gnome-keyring unlocked on it, for the harness alone.
let bus = null;
async function startKeyring() {
  const keyringHome = join(work, 'keyring');
  await mkdir(join(keyringHome, 'run'), { recursive: true, mode: 0o700 });
  const env = {
    ...process.env,
    HOME: keyringHome,
    XDG_DATA_HOME: join(keyringHome, 'data'),
    XDG_CONFIG_HOME: join(keyringHome, 'config'),
    XDG_RUNTIME_DIR: join(keyringHome, 'run'),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((ok, fail) => {
    createInterface({ input: daemon.stdout }).once('line', ok);
    daemon.once('exit', () => fail(new Error('dbus-daemon ended')));
  });
  const keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  keyring.stdin.end('quelt-test');
  await new Promise((ok) => keyring.once('exit', ok));
  bus = { daemon, address };
  return address;
}
after(async () => {
  bus?.daemon.kill();
  await rm(work, { recursive: true, force: true });
});

const shell = servedShell();

async function until(read, check, what) {
  for (let i = 0; i < 200; i++) {
    const value = await read();
    if (check(value)) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: ${JSON.stringify(await read())}`);
}

async function vaultPage(backend) {
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
  const opened = await openRealShell(shell.browser(), backend);
  opened.page.setDefaultTimeout(15000);
  await opened.page.locator('.sidebar-page', { hasText: 'agy 账号' }).click();
  return { ...opened, vault: opened.page.getByRole('region', { name: '账号库' }) };
}

// agy's own login item, as agy would have written it.
const keychain = (backend, body) =>
  fetch(backend.url + 'harness/keychain', { method: 'POST', body: JSON.stringify({ token: backend.token, ...body }) }).then(
    async (r) => {
      const text = await r.text();
      assert.equal(r.status, 200, text);
      return text;
    },
  );
const setAgyLogin = (backend, secret) => keychain(backend, { service: 'gemini', account: 'antigravity', secret });

test('save two logins, edit a note, switch, and see a switch rolled back', { skip }, async () => {
  process.env.QUELT_HARNESS_SECRET_BUS = await startKeyring();
  const backend = await startBackend();
  let page;
  try {
    const opened = await vaultPage(backend);
    page = opened.page;
    const vault = opened.vault;
    await vault.getByText('账号库中还没有保存的登录').waitFor();

    const save = async (email, token) => {
      await setAgyLogin(backend, credential(token));
      await loggedInAs(email);
      await vault.getByRole('button', { name: '保存当前登录' }).click();
      const ask = vault.getByRole('alertdialog');
      // The confirmation takes the keyboard: Enter confirms.
      await page.waitForFunction(() => document.activeElement?.textContent === '保存');
      assert.match(await ask.innerText(), /系统钥匙串/);
      if (email === A) await checkA11yThemes(page, 'agy 账号 asking before a login is saved');
      await page.keyboard.press('Enter');
      await vault.locator(`.vault-entry[data-email="${email}"]`).waitFor();
    };
    await save(A, 'a');
    await save(B, 'b');
    assert.deepEqual(await vault.locator('.vault-email').allInnerTexts(), [A, B]);
    const fingerprint = await vault.locator(`.vault-entry[data-email="${A}"] .vault-fingerprint`).innerText();
    assert.match(fingerprint, /^[0-9a-f]{8}$/);

    const rowA = vault.locator(`.vault-entry[data-email="${A}"]`);
    await rowA.getByRole('button', { name: '编辑备注' }).click();
    const note = rowA.getByRole('textbox', { name: '备注' });
    await page.waitForFunction(() => document.activeElement?.closest('.vault-edit') !== null);
    await note.fill('  工作号 ');
    await rowA.getByRole('textbox', { name: '标签' }).fill('主力, , 付费');
    await note.press('Enter');
    await rowA.locator('.vault-note', { hasText: '工作号' }).waitFor();
    assert.deepEqual(await rowA.locator('.vault-tags li').allInnerTexts(), ['主力', '付费']);
    await checkA11yThemes(page, 'agy 账号 with two saved logins');

    // agy is on B; the switch to A refreshes B's copy, then agy confirms A.
    const mirror = join(backend.root, 'backend', 'home', '.gemini', 'jetski-standalone-oauth-token');
    await statusAnswers(B, A);
    await rowA.getByRole('button', { name: '切换到此账号' }).click();
    const card = page.getByRole('region', { name: '账号切换' });
    await card.locator('.switch-vault-outcome[data-outcome="switched"]').waitFor();
    await card.locator('.switch-stage[data-stage="completed"]').waitFor();
    assert.equal(await readFile(mirror, 'utf8'), JSON.stringify({ token: 'a' }));
    assert.equal(await setAgyLogin(backend, undefined), credential('a'));
    await page.locator('.account-email', { hasText: A }).waitFor();
    // 当前登录 shows the login the switch verified, as verified, also once the card is closed and after a reload.
    const current = page.getByRole('region', { name: '当前登录' });
    assert.match(await current.innerText(), new RegExp(`${A} 已实时核实 · 官方命令`));
    await page.getByRole('button', { name: '关闭' }).click();
    await card.waitFor({ state: 'detached' });
    assert.match(await current.innerText(), new RegExp(`${A} 已实时核实`));
    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);
    await current.locator('.account-email', { hasText: A }).waitFor();
    assert.match(await current.innerText(), new RegExp(`${A} 已实时核实`));

    // Back to B, but agy names a third account: both places get A back.
    await statusAnswers(A, 'third@example.invalid');
    await vault.locator(`.vault-entry[data-email="${B}"]`).getByRole('button', { name: '切换到此账号' }).click();
    await card.locator('.switch-vault-outcome[data-outcome="needs_login"]').waitFor();
    assert.match(await card.innerText(), /切换失败，已恢复原登录：核验邮箱与目标账号不符/);
    await checkA11yThemes(page, 'agy 账号 with a switch rolled back');
    assert.equal(await readFile(mirror, 'utf8'), JSON.stringify({ token: 'a' }));
    assert.equal(await setAgyLogin(backend, undefined), credential('a'));
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('a recovery warning from the start is shown and resolved', { skip }, async () => {
  process.env.QUELT_HARNESS_SECRET_BUS = bus?.address ?? (await startKeyring());
  let data;
  const backend = await startBackend({
    prepare: async (root) => {
      data = join(root, 'backend', 'data', 'quelt');
      await mkdir(data, { recursive: true, mode: 0o700 });
      // A swap left behind while agy's item now holds neither credential (here: none at all).
      const journal = { version: 1, phase: 'native_written', f0_sha256: 'a'.repeat(64), target_sha256: 'b'.repeat(64), updated_at_unix: 1 };
      await writeFile(join(data, 'agy-switch-journal.json'), JSON.stringify(journal), { mode: 0o600 });
    },
  });
  let page;
  try {
    await setAgyLogin(backend, null);
    const opened = await vaultPage(backend);
    page = opened.page;
    const warning = opened.vault.getByRole('alert', { name: '凭据恢复告警' });
    await warning.getByText('钥匙串当前值既不是目标也不是原凭据，需人工处理；已保留备份与日志').waitFor();
    assert.ok(existsSync(join(data, 'agy-switch-journal.json')), 'kept for the user');
    await checkA11yThemes(page, 'agy 账号 with a recovery warning');
    await warning.getByRole('button', { name: '我已处理' }).click();
    await opened.vault.getByRole('alertdialog').getByRole('button', { name: '取消' }).click();
    assert.ok(existsSync(join(data, 'agy-switch-journal.json')), 'nothing without the confirmation');
    // Escape answers the question as 取消 does.
    await warning.getByRole('button', { name: '我已处理' }).click();
    await opened.page.waitForFunction(() => document.activeElement?.textContent === '确认已处理');
    await opened.page.keyboard.press('Escape');
    await opened.vault.getByRole('alertdialog').waitFor({ state: 'detached' });
    assert.ok(existsSync(join(data, 'agy-switch-journal.json')), 'nothing on Escape');
    await warning.getByRole('button', { name: '我已处理' }).click();
    await opened.vault.getByRole('alertdialog').getByRole('button', { name: '确认已处理' }).click();
    await warning.waitFor({ state: 'detached' });
    await until(async () => existsSync(join(data, 'agy-switch-journal.json')), (e) => !e, 'journal discarded');
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('without a secret store the vault says so and how to get one', { skip }, async () => {
  delete process.env.QUELT_HARNESS_SECRET_BUS;
  const backend = await startBackend();
  let page;
  try {
    const opened = await vaultPage(backend);
    page = opened.page;
    await until(() => backend.invoke('account_vault_list'), (l) => l.supported === false, 'unsupported');
    await page.getByRole('button', { name: '刷新' }).first().click();
    await opened.vault.getByText('当前平台暂不支持账号库').waitFor();
    assert.match(await opened.vault.innerText(), /Secret Service/);
    await checkA11yThemes(page, 'agy 账号 without a secret store');
    assert.equal(await opened.vault.getByRole('button', { name: '保存当前登录' }).count(), 0);
    await assert.rejects(backend.invoke('account_vault_save_current', { confirmed: true }), /当前平台暂不支持账号库/);
  } finally {
    await page?.close();
    await backend.close();
  }
});
