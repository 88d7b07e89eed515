// Muted texts are readable in both schemes (4.5:1 against what they are drawn on), and the agent
// configuration's headings go down one level at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();
const PAGES = ['设置', '任务中心', '审核收件箱', '进化', '原型工作台', 'Agent 配置', '文生图'];

// Every visible text in the muted colour whose contrast with its nearest opaque background is
// below 4.5, as "page: text (ratio)".
function lowContrast(page, name) {
  return page.evaluate((name) => {
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) =>
      [r, g, b]
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const probe = document.createElement('span');
    probe.style.color = 'var(--muted)';
    document.body.append(probe);
    const muted = getComputedStyle(probe).color;
    probe.remove();
    const backdrop = (el) => {
      for (let at = el; at; at = at.parentElement) {
        const c = rgb(getComputedStyle(at).backgroundColor);
        if (c.length === 3 || c[3] === 1) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const found = [];
    for (const el of document.querySelectorAll('body *')) {
      const style = getComputedStyle(el);
      if (style.color !== muted || el.getClientRects().length === 0 || style.visibility === 'hidden') continue;
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (!own) continue;
      const [a, b] = [lum(rgb(muted)), lum(backdrop(el))].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < 4.5) found.push(`${name}: ${el.textContent.trim().slice(0, 30)} (${ratio.toFixed(2)})`);
    }
    return found;
  }, name);
}

test('muted texts keep 4.5:1 in both schemes, and the agent configuration headings go in order', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    const faults = [];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      for (const name of PAGES) {
        await page.locator('.sidebar').getByRole('button', { name, exact: true }).click();
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        await page.waitForTimeout(300);
        faults.push(...(await lowContrast(page, `${theme} ${name}`)));
      }
    }
    assert.deepEqual(faults, []);

    await page.locator('.sidebar').getByRole('button', { name: 'Agent 配置', exact: true }).click();
    await page.locator('.ac-title').waitFor();
    const tabs = page.getByRole('tablist').first().getByRole('tab');
    for (let i = 0; i < (await tabs.count()); i++) {
      await tabs.nth(i).click();
      await page.waitForTimeout(200);
      const levels = await page.locator('main h1, main h2, main h3, main h4, main h5, main h6').evaluateAll((hs) => hs.map((h) => Number(h.tagName[1])));
      for (let j = 1; j < levels.length; j++) {
        assert.ok(levels[j] <= levels[j - 1] + 1, `tab ${i}: heading levels ${levels.join(' ')}`);
      }
    }
    assert.deepEqual(errors, []);
  });
});
