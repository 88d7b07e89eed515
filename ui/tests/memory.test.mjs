// The project-memory page and the engineering panel's memory section against the real backend:
// a marked conclusion comes back masked, a candidate is confirmed with an edited text, found by
// search and deleted; an approved batch's candidate is saved from the panel and its harvested
// candidate shows on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withBackend } from './harness.mjs';
import { openEngineeringPanel, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

// The stand-in agy posts its hooks through the installed entries, so the panel sees the session.
process.env.QUELT_STANDIN_WRITE_TURN = '1';
process.env.QUELT_STANDIN_CONVERSATION = 'conv-memory';
delete process.env.QUELT_STANDIN_ECHO;

const browser = sharedBrowser();

async function openMemory(page) {
  await page.locator('.sidebar').getByRole('button', { name: '项目记忆' }).click();
  const memory = page.locator('.memory-page');
  await memory.getByRole('heading', { name: '项目记忆' }).waitFor();
  return memory;
}

test('a marked conclusion is masked, confirmed with an edited text, found and deleted', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    const memory = await openMemory(page);
    const search = memory.getByLabel('检索经验');
    await search.and(page.locator(':focus')).waitFor();

    const mark = memory.getByRole('form', { name: '标记结论' });
    await mark.getByRole('textbox').fill('迁移要先跑\nDB_PASSWORD=hunter2');
    await mark.getByRole('button', { name: '标记' }).click();
    const pending = memory.getByRole('region', { name: '待确认候选' });
    const candidate = pending.locator('.memory-item');
    await candidate.waitFor();
    assert.equal(await candidate.getByRole('textbox').inputValue(), '迁移要先跑\n[已脱敏]');
    assert.equal(await candidate.locator('.memory-source').innerText(), '用户标记的结论');

    // A confirmation is stored as written: a line that would need masking is refused.
    await candidate.getByRole('textbox').fill('迁移要先跑\nAuthorization: Bearer x');
    await candidate.getByRole('button', { name: '确认入库' }).click();
    await memory.getByRole('alert').getByText('请移除疑似敏感信息，并填写可保存的结论').waitFor();
    await candidate.getByRole('textbox').fill('迁移要先跑，再跑整组测试');
    await candidate.getByRole('button', { name: '确认入库' }).click();
    const lessons = memory.getByRole('region', { name: '已确认经验' });
    await lessons.getByText('迁移要先跑，再跑整组测试').waitFor();
    await candidate.waitFor({ state: 'detached' });

    await search.fill('整组');
    await lessons.getByText('迁移要先跑，再跑整组测试').waitFor();
    await search.fill('没有这条');
    await lessons.getByText('没有匹配的经验。').waitFor();
    await search.fill('');
    await lessons.getByRole('button', { name: '删除经验：迁移要先跑，再跑整组测试' }).click();
    await lessons.getByText('还没有已确认的经验。').waitFor();
    assert.deepEqual(errors, []);
  });
});

test('an approved batch in an agy tab: a candidate saved from the panel, the harvest on the page', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors, panel } = await openEngineeringPanel(backend, openPage);
    await panel.getByRole('button', { name: '开始 ENG' }).click();
    const form = panel.getByRole('form', { name: '批准本批次' });
    await form.getByLabel('计划或任务说明').fill('记忆');
    await form.getByLabel('允许路径（每行一个，目录以 / 结尾）').fill('src/\nREADME.md');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('true');
    await form.getByRole('button', { name: '批准' }).click();
    await form.waitFor({ state: 'detached' });

    const lessons = panel.getByRole('group', { name: '本批次候选经验' });
    const scope = lessons.getByRole('checkbox', { name: /已锁定 2 项授权路径与 1 条验收命令/ });
    await scope.check();
    await lessons.getByRole('button', { name: '保存所选经验' }).click();
    await lessons.getByRole('status').getByText('已保存 1 条经验').waitFor();
    await lessons.getByRole('button', { name: '保存所选经验' }).click();
    await lessons.getByRole('status').getByText('已保存 0 条经验').waitFor();

    const memory = await openMemory(page);
    const harvested = memory.getByRole('region', { name: '待确认候选' }).locator('.memory-item');
    await harvested.locator('.memory-source', { hasText: /^范围审批 \/ 批次 [0-9a-f-]{36}$/ }).waitFor();
    assert.match(await harvested.getByRole('textbox').inputValue(), /^批次 [0-9a-f]{8} 已建立路径范围审批；后续扩范围需重开批次。$/);
    const saved = memory.getByRole('region', { name: '已确认经验' }).locator('.memory-item');
    await saved.getByText(/已锁定 2 项授权路径与 1 条验收命令/).waitFor();
    assert.equal(await saved.locator('.memory-source').innerText(), '工程经验模板');
    assert.deepEqual(errors, []);
  });
});
