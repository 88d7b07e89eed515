// Session history against the real backend (quelt_ui_harness) over an agy data folder made here:
// the project's session list with rename, export and delete, the full-text search with its
// marked snippets, a session opened from its title or a hit, and the usage page's totals and
// price estimate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, statSync, utimesSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startBackend, openRealShell, harnessBinary } from './harness.mjs';
import { assistantLine, modelLine, userLine, writeAgyData } from './agy_data.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

const INJECTED = 'look at <img src=x onerror="window.__pwned=1"> zebra stripes';

// Three conversations of one project: titled, titled by its preview, titled by its transcript.
function conversations(now) {
  const at = (minutes) => new Date(now - minutes * 60000).toISOString();
  return [
    {
      id: 'conv-build',
      title: 'Fix the build',
      resumable: true,
      ageMinutes: 1,
      lines: [
        userLine('please fix the build script'),
        assistantLine('I changed the Makefile so the build passes', {
          tool_calls: [{ name: 'run_command', args: { CommandLine: 'make' } }],
        }),
        modelLine('model-alpha', { input_tokens: 1000, output_tokens: 200, cache_read_tokens: 3000, cost_usd: 0.5 }, at(1)),
      ],
    },
    {
      id: 'conv-docs',
      title: '',
      preview: '<USER_REQUEST>\n  Tidy   the\t docs \n</USER_REQUEST>',
      ageMinutes: 2,
      lines: [
        userLine('<USER_REQUEST>Tidy the docs</USER_REQUEST>'),
        assistantLine('Done tidying.'),
        modelLine('wrenko/local', { input_tokens: 2000, output_tokens: 400 }, at(2)),
      ],
    },
    {
      id: 'conv-inject',
      title: '',
      ageMinutes: 3,
      lines: [
        userLine(INJECTED),
        assistantLine('Nothing to see.'),
        modelLine('model-beta', { input_tokens: 500, output_tokens: 100 }, at(3)),
      ],
    },
  ];
}

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A backend over the fixture, the project registered, the page open on the session list.
async function withSessions(work, settings = {}, env = {}) {
  const now = Date.now();
  let project;
  let agyRoot;
  let runRoot;
  const saved = {};
  const backend = await startBackend({
    prepare(root, home) {
      runRoot = root;
      // The backend hands its environment on to the terminals it starts.
      for (const [k, v] of Object.entries({ QUELT_STANDIN_RECORD: join(root, 'agy-run'), ...env })) {
        saved[k] = process.env[k];
        process.env[k] = v;
      }
      project = join(realpathSync(root), 'proj');
      mkdirSync(project, { recursive: true });
      const list = conversations(now);
      agyRoot = writeAgyData(home, project, list);
      for (const c of list) {
        const t = new Date(now - c.ageMinutes * 60000);
        utimesSync(join(agyRoot, 'brain', c.id, '.system_generated', 'logs', 'transcript.jsonl'), t, t);
      }
    },
  });
  for (const [k, v] of Object.entries(saved)) {
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
  let page;
  try {
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY, ...settings } });
    const opened = await openRealShell(browser, backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.locator('.sidebar-page', { hasText: '会话记录' }).click();
    await page.locator('.session-row').first().waitFor();
    await work({ backend, page, project, agyRoot, root: runRoot, errors: opened.errors });
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
}

const row = (page, id) => page.locator(`.session-row[data-id="${id}"]`);
const titles = (page) => page.locator('.session-row .session-title').allTextContents();

async function waitForTitles(page, want) {
  try {
    await page.waitForFunction(
      (w) => JSON.stringify([...document.querySelectorAll('.session-row .session-title')].map((e) => e.textContent)) === w,
      JSON.stringify(want),
    );
  } catch {
    assert.deepEqual(await titles(page), want);
  }
}

test('the list shows every session of the project, newest first, with its title and size', { skip }, async () => {
  await withSessions(async ({ page, agyRoot }) => {
    await waitForTitles(page, ['Fix the build', 'Tidy the docs', INJECTED]);
    assert.equal(await page.locator('.session-row img').count(), 0, 'a title is text, never markup');
    for (const id of ['conv-build', 'conv-docs', 'conv-inject']) {
      const size = statSync(join(agyRoot, 'brain', id, '.system_generated', 'logs', 'transcript.jsonl')).size;
      assert.equal(await row(page, id).locator('.session-size').textContent(), `${size} B`, id);
      assert.match(await row(page, id).locator('.session-time').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d$/, id);
    }
  });
});

test('resuming a session opens a new agy tab that shows its saved text and resumes it', { skip }, async () => {
  await withSessions(async ({ backend, page, project, root }) => {
    await backend.invoke('scrollback_save', { projectPath: project, sessionId: 'conv-build', data: 'EARLIER-SCREEN\r\n' });
    await row(page, 'conv-build').getByRole('button', { name: '在新标签页中恢复' }).click();
    const view = page.locator('.terminal-view:visible');
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.terminal-view')].some((v) => v.style.display !== 'none' && /EARLIER-SCREEN[\s\S]*ready/.test(v.querySelector('.xterm-rows')?.textContent ?? '')),
    );
    assert.ok(await view.getAttribute('data-tab'));
    const argv = readFileSync(`${root}/agy-run.argv`, 'utf8').split('\0');
    assert.equal(argv[0], 'agy');
    assert.equal(argv[argv.indexOf('--resume') + 1], 'conv-build', argv.join(' '));
  }, {}, { QUELT_STANDIN_ECHO: '1' });
});

test('a rename is kept in the configuration, and a blank one gives the title back', { skip }, async () => {
  await withSessions(async ({ backend, page }) => {
    const cases = [
      { typed: '  Renamed build  ', shown: 'Renamed build', overrides: { 'conv-build': 'Renamed build' } },
      { typed: '   ', shown: 'Fix the build', overrides: {} },
    ];
    for (const c of cases) {
      await row(page, 'conv-build').getByRole('button', { name: '重命名' }).click();
      await row(page, 'conv-build').getByLabel('会话标题').fill(c.typed);
      await row(page, 'conv-build').getByRole('button', { name: '保存' }).click();
      await row(page, 'conv-build').locator('.session-title', { hasText: c.shown }).waitFor();
      assert.deepEqual((await backend.invoke('get_config')).titleOverrides, c.overrides, JSON.stringify(c.typed));
      // A fresh page reads the override from the backend, not from what this page remembered.
      await page.reload();
      await page.waitForFunction(() => window.__queltEventsOpen === true);
      await page.locator('.project', { hasText: 'proj' }).click();
      await page.locator('.sidebar-page', { hasText: '会话记录' }).click();
      await row(page, 'conv-build').locator('.session-title', { hasText: c.shown }).waitFor();
    }
  });
});

test('search shows marked snippets and never runs markup from a transcript', { skip }, async () => {
  await withSessions(async ({ page }) => {
    await row(page, 'conv-build').getByRole('button', { name: '重命名' }).click();
    await row(page, 'conv-build').getByLabel('会话标题').fill('My build');
    await row(page, 'conv-build').getByRole('button', { name: '保存' }).click();
    await row(page, 'conv-build').locator('.session-title', { hasText: 'My build' }).waitFor();

    const cases = [
      { query: 'zebra', hits: [{ id: 'conv-inject', marks: ['zebra'], contains: '__pwned=1"> zebra stripes' }] },
      { query: 'onerror', hits: [{ id: 'conv-inject', marks: ['onerror'], contains: 'look at <img src=x onerror="' }] },
      // The user's title is shown for a hit as in the list.
      { query: 'makefile', hits: [{ id: 'conv-build', title: 'My build', marks: ['Makefile'], contains: 'I changed the' }] },
      { query: 'no such words anywhere', hits: [] },
    ];
    for (const c of cases) {
      await page.getByLabel('搜索会话内容').fill(c.query);
      await page.getByRole('button', { name: '搜索', exact: true }).click();
      if (c.hits.length === 0) {
        await page.locator('.session-search .empty-state', { hasText: '没有找到匹配的会话' }).waitFor();
        continue;
      }
      await page.locator(`.search-hit[data-id="${c.hits[0].id}"]`).waitFor();
      const got = await page.locator('.search-hit').evaluateAll((hits) =>
        hits.map((h) => ({
          id: h.dataset.id,
          title: h.querySelector('.hit-title').textContent,
          marks: [...h.querySelectorAll('.hit-snippet mark')].map((m) => m.textContent),
          text: h.querySelector('.hit-snippet').textContent,
          elements: [...h.querySelectorAll('.hit-snippet *')].map((e) => e.tagName).filter((t) => t !== 'MARK' && t !== 'SPAN'),
        })),
      );
      assert.equal(got.length, c.hits.length, c.query);
      for (const [i, want] of c.hits.entries()) {
        assert.equal(got[i].id, want.id, c.query);
        if (want.title) assert.equal(got[i].title, want.title, c.query);
        assert.deepEqual(got[i].marks, want.marks, c.query);
        assert.ok(got[i].text.includes(want.contains), `${c.query}: ${got[i].text}`);
        assert.deepEqual(got[i].elements, [], c.query);
      }
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.session-search img').count(), 0);
  });
});

// What the opened session shows: its heading and each message's role and text.
async function openedSession(page) {
  const view = page.getByRole('region', { name: '会话内容' });
  await view.locator('.session-message').first().waitFor();
  return {
    view,
    title: await view.locator('.session-view-title').textContent(),
    messages: await view.locator('.session-message').evaluateAll((ms) =>
      ms.map((m) => [m.querySelector('.session-message-role').textContent, m.querySelector('.session-message-text').textContent, m.classList.contains('hit')]),
    ),
  };
}

test('a title and a search hit open the session, and going back finds the page as it was', { skip }, async () => {
  await withSessions(async ({ page }) => {
    // From the title: the whole transcript, read-only, with the keyboard on 返回.
    await row(page, 'conv-build').locator('.session-title').click();
    let opened = await openedSession(page);
    assert.equal(opened.title, 'Fix the build');
    assert.deepEqual(opened.messages, [
      ['用户', 'please fix the build script', false],
      ['agy', 'I changed the Makefile so the build passes', false],
      ['工具调用', opened.messages[2]?.[1], false],
    ]);
    assert.match(opened.messages[2][1], /^run_command/);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '返回会话列表');
    assert.equal(await page.locator('.session-list').isVisible(), false, 'the view takes the list’s place');

    // Escape goes back, with the keyboard on the title that opened it.
    await page.keyboard.press('Escape');
    await page.locator('.session-list').waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('.session-row')?.dataset.id === 'conv-build');

    // From a hit: the matching message is marked; the results are still there after going back.
    await page.getByLabel('搜索会话内容').fill('tidying');
    await page.keyboard.press('Enter');
    await page.locator('.search-hit[data-id="conv-docs"] .hit-title').click();
    opened = await openedSession(page);
    assert.equal(opened.title, 'Tidy the docs');
    assert.deepEqual(opened.messages, [
      ['用户', 'Tidy the docs', false],
      ['agy', 'Done tidying.', true],
    ]);
    assert.equal(await opened.view.getByRole('button', { name: '在新标签页中恢复' }).count(), 0, 'agy cannot resume it');
    await opened.view.getByText('agy 无法恢复此会话，仅可查看').waitFor();
    await opened.view.getByRole('button', { name: '返回会话列表' }).click();
    await page.locator('.search-hit[data-id="conv-docs"]').waitFor();
    assert.equal(await page.getByLabel('搜索会话内容').inputValue(), 'tidying');

    // A resumable session goes on from its view in a new agy tab.
    await row(page, 'conv-build').locator('.session-title').click();
    await page.getByRole('region', { name: '会话内容' }).getByRole('button', { name: '在新标签页中恢复' }).click();
    await page.locator('.terminal-view[data-state="running"]').waitFor({ timeout: 60000 });
  }, {}, { QUELT_STANDIN_ECHO: '1' });
});

test('export shows the same Markdown the backend writes, ready to copy', { skip }, async () => {
  await withSessions(async ({ backend, page, project }) => {
    await row(page, 'conv-build').getByRole('button', { name: '导出' }).click();
    const panel = page.getByRole('region', { name: '导出会话为 Markdown' });
    await panel.waitFor();
    assert.equal(await panel.locator('.export-head .muted').first().textContent(), 'Fix the build.md');
    const shown = await panel.getByLabel('Markdown').inputValue();

    const dest = join(backend.root, 'exported.md');
    await backend.invoke('export_session', { projectPath: project, sessionId: 'conv-build', title: 'Fix the build', dest });
    const written = readFileSync(dest, 'utf8');
    const timeless = (doc) => doc.replace(/^- 导出时间：\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/m, '- 导出时间：<t>');
    assert.equal(timeless(shown), timeless(written));
    assert.ok(shown.includes('## 用户\n\nplease fix the build script\n\n## Antigravity\n\nI changed the Makefile'), shown);
    assert.ok(shown.includes('> 工具调用：run_command'), shown);

    await panel.getByRole('button', { name: '复制' }).click();
    await panel.locator('.muted', { hasText: '已复制' }).waitFor();
    assert.equal(await backend.invoke('clipboard_get_text'), shown);
  });
});

test('delete asks first, reports what the CLI left behind, and drops the title override', { skip }, async () => {
  await withSessions(async ({ backend, page }) => {
    // Asked, then called off: nothing happens.
    await row(page, 'conv-build').getByRole('button', { name: '删除' }).click();
    await row(page, 'conv-build').getByRole('group', { name: '确认删除' }).getByRole('button', { name: '取消' }).click();
    await row(page, 'conv-build').getByRole('button', { name: '重命名' }).waitFor();

    // The stand-in CLI leaves the resumable conversation's file in place: that is an error.
    await row(page, 'conv-build').getByRole('button', { name: '删除' }).click();
    await row(page, 'conv-build').getByRole('group', { name: '确认删除' }).getByRole('button', { name: '删除' }).click();
    await page.locator('.session-list-section .error', { hasText: '清理命令已结束，但 CLI 会话轨迹仍存在，请确认会话已关闭后重试' }).waitFor();
    await row(page, 'conv-build').waitFor();

    // A conversation the CLI keeps no file for is let go; its override goes with it.
    await row(page, 'conv-inject').getByRole('button', { name: '重命名' }).click();
    await row(page, 'conv-inject').getByLabel('会话标题').fill('Odd one');
    await row(page, 'conv-inject').getByRole('button', { name: '保存' }).click();
    await row(page, 'conv-inject').locator('.session-title', { hasText: 'Odd one' }).waitFor();
    await row(page, 'conv-inject').getByRole('button', { name: '删除' }).click();
    await row(page, 'conv-inject').getByRole('group', { name: '确认删除' }).getByRole('button', { name: '删除' }).click();
    await row(page, 'conv-inject').locator('.session-title', { hasText: INJECTED }).waitFor();
    assert.deepEqual((await backend.invoke('get_config')).titleOverrides, {});
    assert.equal(await page.locator('.session-list-section .error').count(), 0);
  });
});

// The estimate of a row is its price, never below what the CLI recorded for it; a row with
// neither has none and makes the total a lower bound.
test('the usage page totals the fixture and estimates at least what was recorded', { skip }, async (t) => {
  const cases = [
    {
      name: 'with prices for two of the three models',
      modelPrices: {
        'model-alpha': { inputPerMillion: 2, outputPerMillion: 10, cacheReadPerMillion: 0.5 },
        // Priced by its label: the gateway's models share one row.
        '自定义网关（Wrenko）': { inputPerMillion: 1, outputPerMillion: 5, cacheReadPerMillion: 0 },
      },
      // model-alpha's price comes to $0.0055, below the $0.50 the CLI recorded.
      costs: ['$0.0040', '$0.50', '未定价'],
      estimate: '≥ $0.50',
    },
    { name: 'without any price', modelPrices: {}, costs: ['未定价', '$0.50', '未定价'], estimate: '≥ $0.50' },
    {
      name: 'with every model priced',
      modelPrices: {
        'model-alpha': { inputPerMillion: 1000, outputPerMillion: 0, cacheReadPerMillion: 0 },
        'model-beta': { inputPerMillion: 0, outputPerMillion: 100, cacheReadPerMillion: 0 },
        '自定义网关（Wrenko）': { inputPerMillion: 1, outputPerMillion: 5, cacheReadPerMillion: 0 },
      },
      costs: ['$0.0040', '$1.00', '$0.01'],
      estimate: '$1.01',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withSessions(
        async ({ page }) => {
          await page.locator('.sidebar-page', { hasText: '用量' }).click();
          const labels = [
            ['wrenko', ['自定义网关（Wrenko）', '2,000', '400', '0', '0', '0.0%']],
            ['model-alpha', ['model-alpha', '1,000', '200', '3,000', '0', '75.0%']],
            ['model-beta', ['model-beta', '500', '100', '0', '0', '0.0%']],
          ];
          const rows = labels.map(([model, cells], i) => ({ model, cells: [...cells, c.costs[i]] }));
          const totals = { inputTokens: '3,500', outputTokens: '700', cacheReadTokens: '3,000', cacheHitRate: '46.2%', costUsd: '$0.50', estimate: c.estimate };
          // Every line is from today, so each period holds all of them.
          for (const period of ['今日', '本周', '本月']) {
            await page.getByRole('tab', { name: period }).click();
            await page.locator('.usage-models tbody tr').first().waitFor();
            const got = await page.locator('.usage-models tbody tr').evaluateAll((trs) =>
              trs.map((tr) => ({ model: tr.dataset.model, cells: [...tr.cells].map((c) => c.textContent) })),
            );
            assert.deepEqual(got, rows, period);
            const shown = await page.locator('.usage-totals dd').evaluateAll((dds) => Object.fromEntries(dds.map((d) => [d.dataset.key, d.textContent])));
            assert.deepEqual(shown, totals, period);
            // The chart's last bar is the current day, week or month.
            await page.locator('.usage-chart .bar').last().waitFor();
            assert.equal(await page.locator('.usage-chart .bar').last().getAttribute('data-tokens'), '4200', period);
          }
        },
        { modelPrices: c.modelPrices },
      );
    });
  }
});

// What agy prints for a terminal: colours, a window title, a cursor switch, a redrawn progress line.
const COMPACT_OUTPUT =
  '\\033]0;agy\\007\\033[1;32mCompacted\\033[0m 3 conversations\\r\\n\\033[?25l10%\\r100%\\033[?25h\\n\\033[2Kfreed 1.2 MB\\n';

test('compacting says what was done and shows the CLI output as plain text', { skip }, async (t) => {
  const cases = [
    {
      name: 'output with terminal sequences',
      output: COMPACT_OUTPUT,
      notice: '已运行 agy conversations compact：agy 已压缩它保存的会话记录，会话列表随之刷新。\nagy 输出：\nCompacted 3 conversations\n100%\nfreed 1.2 MB',
    },
    { name: 'no output', output: '', notice: '已运行 agy conversations compact：agy 已压缩它保存的会话记录，会话列表随之刷新。' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withSessions(
        async ({ page, root }) => {
          await page.getByRole('button', { name: '压缩会话' }).click();
          // It asks first: nothing has run until the question is answered.
          await page.getByRole('group', { name: '确认压缩' }).getByText(/无法撤销/).waitFor();
          assert.equal(existsSync(join(root, 'agy-run.argv')), false);
          await page.getByRole('group', { name: '确认压缩' }).getByRole('button', { name: '压缩', exact: true }).click();
          const notice = page.locator('.session-list-section .compact-notice');
          await notice.waitFor();
          assert.equal(await notice.innerText(), c.notice);
          const argv = readFileSync(join(root, 'agy-run.argv'), 'utf8').split('\0').filter(Boolean);
          assert.deepEqual(argv, ['agy', 'conversations', 'compact', '--yes']);
        },
        {},
        { QUELT_STANDIN_OUTPUT: c.output },
      );
    });
  }
});
