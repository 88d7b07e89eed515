// Answers that come after the page has moved on: a slow answer to an earlier request never
// replaces what a later one showed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBackend, servedShell } from './harness.mjs';

const shell = servedShell();

// A promise the test settles when it chooses to.
function held() {
  let release;
  const promise = new Promise((ok) => {
    release = ok;
  });
  return { promise, release };
}

// Time for an answer let go to reach the page and be drawn, had it been taken.
const settleTime = (page) => page.waitForTimeout(300);

const PROJECT = '/work/p';
const config = { projects: [{ path: PROJECT, name: 'p' }], settings: { theme: 'dark', modelPrices: {} } };

const file = (name) => ({ name, path: `${PROJECT}/${name}`, isDir: false, size: 1, mtimeMs: 0 });
const preview = (content) => ({ kind: 'text', content, mime: 'text/plain', mtimeMs: 0, size: content.length });

test('a slow preview of the file picked first does not replace the one picked after it', async () => {
  const first = held();
  const backend = fakeBackend({
    get_config: () => config,
    fs_watch: () => null,
    fs_list_dir: () => [file('a.txt'), file('b.txt')],
    fs_read_preview: ({ path }) => (path.endsWith('/a.txt') ? first.promise : preview('second')),
  });
  const { page, errors } = await shell.open(backend);
  try {
    await page.locator('.project', { hasText: 'p' }).click();
    await page.locator(`.tree-row[data-path="${PROJECT}/a.txt"]`).click();
    await backend.waitFor((c) => c.cmd === 'fs_read_preview' && JSON.parse(c.args).path.endsWith('/a.txt'));
    await page.locator(`.tree-row[data-path="${PROJECT}/b.txt"]`).click();
    await page.locator('.preview .line-text', { hasText: 'second' }).waitFor();

    first.release(preview('first'));
    await settleTime(page);
    assert.equal(await page.locator('.preview-name').innerText(), 'b.txt');
    assert.deepEqual(await page.locator('.preview .line-text').allInnerTexts(), ['second']);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('another period drops the chart while its trend loads, and a late trend is not drawn', async () => {
  const zero = { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, costUsd: null, cacheHitRate: null };
  const stats = { day: zero, week: zero, month: zero, dayByModel: [], weekByModel: [], monthByModel: [] };
  const week = held();
  let trends = 0;
  const backend = fakeBackend({
    get_config: () => config,
    usage_stats: () => stats,
    usage_trend: ({ days }) => {
      const daily = Array.from({ length: days }, () => ({ ...zero, inputTokens: 1 }));
      // The second request is the week's: it answers only when the test lets it.
      return ++trends === 2 ? week.promise.then(() => daily) : daily;
    },
  });
  const { page, errors } = await shell.open(backend);
  const labels = () => page.locator('.usage-chart .bar').evaluateAll((bars) => bars.map((b) => b.dataset.label));
  try {
    await page.locator('.sidebar-page', { hasText: '用量' }).click();
    await page.locator('.usage-chart').waitFor();
    assert.equal((await labels()).length, 14, 'the day view charts two weeks');

    await page.locator('.tab', { hasText: '本周' }).click();
    await backend.waitFor(() => trends === 2);
    await page.locator('.usage-chart').waitFor({ state: 'detached' });

    await page.locator('.tab', { hasText: '本月' }).click();
    await page.locator('.usage-chart').waitFor();
    week.release();
    await settleTime(page);
    const shown = await labels();
    assert.equal(shown.length, 12);
    assert.ok(shown.every((l) => /^\d{4}-\d{2}$/.test(l)), `month bars, not week bars: ${shown}`);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
