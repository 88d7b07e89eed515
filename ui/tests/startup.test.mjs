// The start of the window: the configuration is the page's first call, the start fetches only the
// code of the first screen, and the other pages come when first shown, with the fetch's failure
// shown in Chinese.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBackend, servedShell } from './harness.mjs';

const shell = servedShell();

const config = { projects: [], settings: { theme: 'dark', modelPrices: {} } };
const zero = { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, costUsd: null, cacheHitRate: null };
const stats = { day: zero, week: zero, month: zero, dayByModel: [], weekByModel: [], monthByModel: [] };
// Script paths without the build's 8-character hash.
const scriptsFetched = (urls) => urls.filter((u) => u.endsWith('.js')).map((u) => new URL(u).pathname.replace(/-[\w-]{8}\.js$/, ''));

test('the configuration is asked first and the start fetches only the first screen', async () => {
  let release;
  const held = new Promise((ok) => {
    release = ok;
  });
  const backend = fakeBackend({
    get_config: () => held,
    scrollback_gc: () => null,
    usage_stats: () => stats,
    usage_trend: () => [],
  });
  const opened = await shell.open(backend);
  try {
    const { page: shown, errors } = opened;
    await backend.waitFor((c) => c.cmd === 'get_config');
    assert.equal(backend.calls[0].cmd, 'get_config');
    assert.ok(!backend.calls.some((c) => c.cmd === 'scrollback_gc'), 'scrollback clean-up waits for the first screen');
    const atStart = await shown.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    assert.deepEqual(scriptsFetched(atStart), ['/assets/index']);

    release(config);
    await shown.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
    await backend.waitFor((c) => c.cmd === 'scrollback_gc');
    await shown.locator('.sidebar-page', { hasText: '用量' }).click();
    await shown.locator('.usage-page .sessions-title').waitFor();
    const later = await shown.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    assert.ok(scriptsFetched(later).includes('/assets/UsagePage'));
    assert.ok(!scriptsFetched(later).includes('/assets/SettingsPage'), 'a page never shown is never fetched');
    assert.ok(scriptsFetched(later).includes('/assets/TerminalView'), 'the terminal is fetched after the first screen');
    // index.html asks before the page's code has loaded; the frame takes that answer.
    assert.equal(backend.calls.filter((c) => c.cmd === 'get_config').length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await opened.page.close();
  }
});

test('a page whose code cannot be fetched says so in Chinese, and comes the next time', async () => {
  const backend = fakeBackend({
    get_config: () => config,
    scrollback_gc: () => null,
    usage_stats: () => stats,
    usage_trend: () => [],
  });
  const { page } = await shell.open(backend);
  try {
    await page.route(/\/assets\/UsagePage-[^/]+\.js$/, (route) => route.abort());
    await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
    await page.locator('.sidebar-page', { hasText: '用量' }).click();
    const alert = page.locator('.main-area [role="alert"]');
    await alert.waitFor();
    assert.match(await alert.innerText(), /^页面加载失败：/);

    // Shown again once the fetch can succeed.
    await page.unroute(/\/assets\/UsagePage-[^/]+\.js$/);
    await page.locator('.sidebar-page', { hasText: '会话记录' }).click();
    await page.locator('.sidebar-page', { hasText: '用量' }).click();
    await page.locator('.usage-page .sessions-title').waitFor();
  } finally {
    await page.close();
  }
});
