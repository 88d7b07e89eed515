// The window's layout at 1440×900 against the real backend: the sidebar's one layout from the
// first paint, the optimiser beside the draft box it must not cover, a long project name beside
// the 文件/变更 tabs, and the project memory page's text area and search box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

// Each sidebar entry's box, rounded to whole pixels.
function sidebarBoxes(page) {
  return page.locator('.sidebar').evaluate((bar) =>
    [...bar.querySelectorAll('.sidebar-page, .sidebar-settings')].map((b) => {
      const r = b.getBoundingClientRect();
      return { label: b.textContent, x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    }),
  );
}

test('the sidebar has its one layout from the first paint, whichever page is opened after', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
    const first = await sidebarBoxes(page);
    assert.equal(first.length, 12);
    const inner = await page.locator('.sidebar').evaluate((bar) => {
      const s = getComputedStyle(bar);
      return Math.round(bar.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight));
    });
    // One column: every entry as wide as the sidebar, left-aligned, each below the one before.
    for (const [i, box] of first.entries()) {
      assert.equal(box.w, inner, box.label);
      assert.equal(box.x, first[0].x, box.label);
      assert.ok(box.h < 40, `${box.label} is one line high (${box.h}px)`);
      if (i > 0) assert.ok(box.y >= first[i - 1].y + first[i - 1].h, `${box.label} is below ${first[i - 1].label}`);
    }
    const last = first[first.length - 1];
    assert.ok(last.y + last.h <= 900, `${last.label} ends inside the 900px window (${last.y + last.h}px)`);
    // Opening each page (and with it its own styles) moves nothing.
    for (const label of ['会话记录', '用量', 'Agent 配置', '产物中心', '项目记忆', '任务中心', '原型工作台', '设置']) {
      await page.locator('.sidebar button', { hasText: label }).click();
      await page.locator('.sidebar button[aria-current="page"]', { hasText: label }).waitFor();
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await sidebarBoxes(page), first, label);
    }
    assert.deepEqual(errors, []);
  });
});

// The square pixels two boxes share.
const overlap = (a, b) =>
  Math.max(0, Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)) *
  Math.max(0, Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y));

// The draft box is on screen and on top at its corners and middle.
async function draftUncovered(page) {
  return page.evaluate(() => {
    const box = document.querySelector('.terminal-view:not([style*="none"]) .draft-box textarea');
    const r = box.getBoundingClientRect();
    const points = [
      [r.left + 4, r.top + 4],
      [r.right - 12, r.top + 4],
      [r.left + 4, r.bottom - 4],
      [r.right - 12, r.bottom - 4],
      [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
    ];
    return {
      inView: r.top >= 0 && r.bottom <= window.innerHeight && r.height > 10,
      onTop: points.map(([x, y]) => document.elementFromPoint(x, y) === box),
    };
  });
}

test('the prompt optimiser never covers the draft box, however tall it grows', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await page.getByRole('button', { name: '提示词优化' }).click();
    const panel = page.getByRole('region', { name: '提示词优化' });
    await panel.waitFor();

    // As opened, and with its idea box dragged tall, as a user resizing it would.
    for (const height of [null, 700]) {
      if (height) await panel.locator('#optimizer-raw').evaluate((t, h) => (t.style.height = `${h}px`), height);
      const seen = await draftUncovered(page);
      assert.ok(seen.inView, `the draft box is in view (${height ?? 'as opened'})`);
      assert.deepEqual(seen.onTop, [true, true, true, true, true], `nothing is drawn over the draft box (${height ?? 'as opened'})`);
      const optimiser = await panel.boundingBox();
      const draft = await page.locator('.terminal-view:not([style*="none"]) .draft-box').boundingBox();
      assert.equal(overlap(optimiser, draft), 0);
      const terminal = await page.locator('.terminal-view:not([style*="none"]) .terminal-host').boundingBox();
      assert.ok(terminal.height >= 120, `the terminal keeps its smallest height (${terminal.height})`);
      assert.equal(overlap(optimiser, terminal), 0);
    }
    // The draft box still takes typing.
    await page.getByRole('textbox', { name: '草稿' }).click();
    await page.keyboard.type('继续');
    assert.equal(await page.getByRole('textbox', { name: '草稿' }).inputValue(), '继续');
    assert.deepEqual(errors, []);
  });
});

test('a long project name gives way, and 文件 and 变更 keep their labels on one line', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const name = `a-project-with-a-rather-long-name-${'x'.repeat(140)}`;
    const dir = join(realpathSync(backend.root), name);
    mkdirSync(dir, { recursive: true });
    await backend.invoke('add_project', { path: dir });
    const { page, errors } = await openPage();
    await page.locator('.project', { hasText: 'a-project-with' }).click();
    const head = page.locator('.workspace-head');
    await head.waitFor();

    const seen = await head.evaluate((h) => {
      const lines = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      };
      const title = h.querySelector('.workspace-title');
      const tabs = [...h.querySelectorAll('.tab')];
      return {
        tabs: tabs.map((t) => [t.textContent, lines(t)]),
        heights: tabs.map((t) => Math.round(t.getBoundingClientRect().height)),
        titleCut: title.scrollWidth > title.clientWidth,
        titleLines: lines(title),
        rightEdge: Math.max(...tabs.map((t) => t.getBoundingClientRect().right)),
        headRight: h.getBoundingClientRect().right,
      };
    });
    assert.deepEqual(seen.tabs, [
      ['文件', 1],
      ['变更', 1],
      ['Worktree', 1],
    ]);
    assert.equal(new Set(seen.heights).size, 1, `the tabs are equally high: ${seen.heights}`);
    assert.ok(seen.titleCut, 'the name is cut with an ellipsis');
    assert.equal(seen.titleLines, 1);
    assert.ok(seen.rightEdge <= seen.headRight + 0.5, 'the tabs stay inside the header');
    assert.equal(await page.locator('.workspace-title').getAttribute('title'), dir, 'the whole path is one hover away');
    assert.deepEqual(errors, []);
  });
});

test('the project memory page fits its text area and shows the whole search placeholder', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.locator('.sidebar-page', { hasText: '项目记忆' }).click();
    const memory = page.locator('.memory-page');
    await memory.getByRole('searchbox', { name: '检索经验' }).waitFor();

    const seen = await memory.evaluate((root) => {
      const search = root.querySelector('input[type="search"]');
      const area = root.querySelector('.memory-mark textarea');
      const s = getComputedStyle(search);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = search.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const column = area.closest('form').getBoundingClientRect();
      const a = area.getBoundingClientRect();
      return {
        placeholderFits: ctx.measureText(search.placeholder).width <= room,
        areaInside: a.left >= column.left - 0.5 && a.right <= column.right + 0.5,
        areaFills: a.width >= column.width - 2,
        pageScrollsSideways: root.scrollWidth > root.clientWidth,
      };
    });
    assert.deepEqual(seen, { placeholderFits: true, areaInside: true, areaFills: true, pageScrollsSideways: false });
    assert.deepEqual(errors, []);
  });
});

test('a tab row takes the arrow keys: the next tab is shown and keeps the keyboard', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    const row = page.locator('.workspace').getByRole('tablist');
    const tab = (name) => row.getByRole('tab', { name, exact: true });
    await tab('文件').focus();
    assert.deepEqual(await row.getByRole('tab').evaluateAll((t) => t.map((b) => b.tabIndex)), [0, -1, -1]);
    for (const [key, want] of [['ArrowRight', '变更'], ['ArrowRight', 'Worktree'], ['ArrowRight', '文件'], ['End', 'Worktree'], ['Home', '文件'], ['ArrowLeft', 'Worktree']]) {
      await page.keyboard.press(key);
      await tab(want).and(page.locator(':focus')).waitFor();
      assert.equal(await tab(want).getAttribute('aria-selected'), 'true', `${key} shows ${want}`);
    }
    assert.deepEqual(errors, []);
  });
});
