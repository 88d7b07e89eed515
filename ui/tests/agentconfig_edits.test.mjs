// The Agent 配置 page keeps what the user typed and refuses what cannot work, against the real
// backend: a tab switch asks before it drops unsaved AGENTS.md, permission and MCP edits (and the
// kept text is still there after 继续编辑); a nameless rule, an MCP server with nothing to start
// and a hook under an unknown event are refused beside their field with nothing saved, and a
// hand-written server with nothing to start is marked in the list; an expert working in a
// subfolder is offered only the servers and skills that its check then accepts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();
const homeOf = (backend) => join(backend.root, 'backend', 'home');

async function openAgentConfig(backend, openPage, theme) {
  await standinProject(backend);
  const project = join(realpathSync(backend.root), 'proj');
  const opened = await openPage();
  const { page } = opened;
  await page.setViewportSize({ width: 1440, height: 900 });
  if (theme) await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
  await page.locator('.project', { hasText: 'proj' }).click();
  await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
  await page.getByRole('heading', { name: 'Agent 配置' }).waitFor();
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  return { ...opened, project, tab };
}

const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

test('a tab switch asks before it drops unsaved text, and keeps it on 继续编辑', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors, project, tab } = await openAgentConfig(backend, openPage, 'dark');
    writeFileSync(join(project, 'AGENTS.md'), '原有说明\n');
    const prompt = page.getByRole('alertdialog', { name: '未保存的修改' });

    // Each editor: type, try to leave, keep editing (the text and the focus come back), then leave
    // and discard (the file is as it was).
    const editors = [
      {
        tab: '项目规则',
        field: () => page.getByRole('region', { name: 'AGENTS.md' }).getByLabel('AGENTS.md 内容'),
        label: 'AGENTS.md',
        typed: '原有说明\n新增一行',
        file: join(project, 'AGENTS.md'),
        before: '原有说明\n',
      },
      {
        tab: '权限',
        field: () => page.getByRole('region', { name: '权限规则' }).getByLabel('允许（allow）'),
        label: '权限规则',
        typed: 'Read(*)',
        file: join(homeOf(backend), '.gemini', 'antigravity-cli', 'settings.json'),
        before: null,
      },
      {
        tab: 'MCP 服务器',
        field: () => page.getByRole('region', { name: 'MCP 服务器编辑' }).getByLabel('服务器名称'),
        label: 'MCP 服务器配置',
        typed: 'draft-server',
        file: join(project, '.agents', 'mcp_config.json'),
        before: null,
      },
    ];
    for (const e of editors) {
      await tab(e.tab).click();
      const field = e.field();
      await field.waitFor();
      await field.fill(e.typed);
      await tab('规则库').click();
      await prompt.getByText(`${e.label}有未保存的修改，离开后这些修改将丢失。`).waitFor();
      assert.equal(await focused(prompt.getByRole('button', { name: '继续编辑' })), true, `${e.tab}: the safe answer has the focus`);
      assert.equal(await tab(e.tab).getAttribute('aria-selected'), 'true', `${e.tab}: still on its tab while asked`);

      await page.keyboard.press('Enter');
      await prompt.waitFor({ state: 'detached' });
      assert.equal(await field.inputValue(), e.typed, `${e.tab}: the draft is kept`);
      await page.waitForFunction(() => document.activeElement?.matches('textarea, input'));
      assert.equal(await focused(field), true, `${e.tab}: typing resumes in the editor`);

      await tab('规则库').click();
      await prompt.getByRole('button', { name: '放弃修改' }).click();
      await page.getByRole('region', { name: '规则编辑' }).waitFor();
      assert.equal(await tab('规则库').getAttribute('aria-selected'), 'true');
      assert.equal(existsSync(e.file) ? readFileSync(e.file, 'utf8') : null, e.before, `${e.tab}: nothing was written`);
    }

    // Escape answers 继续编辑 too; a saved edit leaves without a question.
    await tab('项目规则').click();
    const agents = page.getByRole('region', { name: 'AGENTS.md' });
    await agents.getByLabel('AGENTS.md 内容').fill('保存后的说明');
    await tab('Hooks').click();
    await prompt.waitFor();
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await agents.getByRole('button', { name: '保存 AGENTS.md' }).click();
    await agents.getByText('已保存 AGENTS.md').waitFor();
    await tab('Hooks').click();
    await page.getByRole('region', { name: 'Hook 编辑' }).waitFor();
    assert.equal(await prompt.count(), 0);
    assert.equal(readFileSync(join(project, 'AGENTS.md'), 'utf8'), '保存后的说明');

    // Inside a tab, opening another item asks the same way.
    await tab('规则库').click();
    await page.getByRole('button', { name: '新建规则' }).click();
    const ruleEditor = page.getByRole('region', { name: '规则编辑' });
    await ruleEditor.getByLabel('名称').fill('第一条');
    await ruleEditor.getByRole('button', { name: '保存规则' }).click();
    await ruleEditor.getByText('已保存规则「第一条」').waitFor();
    await ruleEditor.getByLabel('内容').fill('还没保存');
    await page.getByRole('button', { name: '新建规则' }).click();
    await prompt.getByText('规则库中的规则有未保存的修改').waitFor();
    await prompt.getByRole('button', { name: '继续编辑' }).click();
    assert.equal(await ruleEditor.getByLabel('内容').inputValue(), '还没保存');
    assert.deepEqual(errors, []);
  });
});

test('a nameless rule, a server with nothing to start and a hook under an unknown event are refused beside their field', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors, project, tab } = await openAgentConfig(backend, openPage);
    const configFile = join(backend.root, 'backend', 'data', 'quelt', 'config.json');
    const rulesOf = () => (existsSync(configFile) ? JSON.parse(readFileSync(configFile, 'utf8')).rules ?? [] : []);

    // Each refusal: its Chinese text in view right under its field, which is marked invalid and
    // has the focus; the file behind it unchanged.
    const cases = [
      {
        tab: '规则库',
        fill: async () => {
          await page.getByRole('button', { name: '新建规则' }).click();
          const editor = page.getByRole('region', { name: '规则编辑' });
          await editor.getByLabel('名称').fill('   ');
          await editor.getByLabel('内容').fill('无名规则的内容');
          await editor.getByRole('button', { name: '保存规则' }).click();
          return editor.getByLabel('名称');
        },
        message: '规则名称不能为空',
        nothingSaved: () => assert.deepEqual(rulesOf(), []),
      },
      {
        tab: 'MCP 服务器',
        fill: async () => {
          const editor = page.getByRole('region', { name: 'MCP 服务器编辑' });
          await editor.getByLabel('服务器名称').fill('empty');
          await editor.getByRole('button', { name: '保存服务器' }).click();
          return editor.getByLabel('配置（JSON）');
        },
        message: '服务器配置缺少启动方式：请填写 command（本地服务），或 serverUrl / url（远程服务）',
        nothingSaved: () => assert.equal(existsSync(join(project, '.agents', 'mcp_config.json')), false),
      },
      {
        tab: 'Hooks',
        fill: async () => {
          const editor = page.getByRole('region', { name: 'Hook 编辑' });
          await editor.getByLabel('Hook 名称').fill('typo');
          await editor.getByLabel('定义（JSON）').fill('{"stop": [{"hooks": [{"type": "command", "command": "echo"}]}]}');
          await editor.getByRole('button', { name: '保存 Hook' }).click();
          return editor.getByLabel('定义（JSON）');
        },
        message: '未知的 Hook 事件「stop」，可用事件：SessionStart、PreToolUse、PostToolUse、PreInvocation、PostInvocation、Stop',
        nothingSaved: () => assert.equal(existsSync(join(homeOf(backend), '.gemini', 'config', 'hooks.json')), false),
      },
    ];
    for (const c of cases) {
      await tab(c.tab).click();
      const field = await c.fill();
      const alert = page.getByRole('alert').filter({ hasText: c.message });
      await alert.waitFor();
      assert.equal(await alert.count(), 1, `${c.tab}: shown once`);
      assert.equal(await alert.isVisible(), true);
      assert.equal(await field.getAttribute('aria-invalid'), 'true', c.tab);
      assert.equal(await field.getAttribute('aria-describedby'), await alert.getAttribute('id'), c.tab);
      const [f, a] = [await field.boundingBox(), await alert.boundingBox()];
      assert.ok(a.y >= f.y + f.height - 1 && a.y - (f.y + f.height) < 40, `${c.tab}: the message sits right under its field`);
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-invalid') === 'true');
      assert.equal(await focused(field), true, `${c.tab}: the field to mend has the focus`);
      c.nothingSaved();
      // The refused draft is still unsaved: leaving asks.
      await tab('插件').click();
      await page.getByRole('alertdialog', { name: '未保存的修改' }).getByRole('button', { name: '放弃修改' }).click();
    }
    // A hand-written server with nothing to start is listed as such, not just as 已启用.
    const globalMcp = join(homeOf(backend), '.gemini', 'config', 'mcp_config.json');
    mkdirSync(join(globalMcp, '..'), { recursive: true });
    writeFileSync(globalMcp, '{"mcpServers": {"bare": {"args": ["--x"]}, "fine": {"command": "run"}}}');
    await tab('MCP 服务器').click();
    const globalList = page.getByRole('region', { name: '全局' });
    await globalList.locator('[data-name="bare"]').getByText('缺少启动方式，无法启动').waitFor();
    assert.equal(await globalList.locator('[data-name="fine"]').getByText('缺少启动方式').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('an expert in a subfolder is offered only what its check accepts there', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors, project, tab } = await openAgentConfig(backend, openPage);
    const sub = join(project, 'sub');
    const write = (path, text) => {
      mkdirSync(join(path, '..'), { recursive: true });
      writeFileSync(path, text);
    };
    // The project root's own servers and skill, which a session in sub/ never gets; sub/'s own
    // servers, one of them switched off and one with nothing to start; a global server that sub/
    // hides with a switched-off one of the same name, and one it does not hide.
    write(join(project, '.agents', 'mcp_config.json'), '{"mcpServers": {"root-docs": {"command": "docs-server"}}}');
    write(join(project, '.agents', 'skills', 'root-skill', 'SKILL.md'), '---\nname: root-skill\ndescription: 根\n---\n\n步骤\n');
    write(
      join(sub, '.agents', 'mcp_config.json'),
      JSON.stringify({
        mcpServers: {
          'sub-tools': { command: 'tools-server' },
          'sub-off': { command: 'x', disabled: true },
          'sub-bare': { args: ['--x'] },
          shared: { command: 'y', disabled: true },
        },
      }),
    );
    write(join(sub, '.agents', 'skills', 'sub-skill', 'SKILL.md'), '---\nname: sub-skill\ndescription: 子\n---\n\n步骤\n');
    write(
      join(homeOf(backend), '.gemini', 'config', 'mcp_config.json'),
      JSON.stringify({ mcpServers: { 'global-search': { serverUrl: 'http://127.0.0.1:9' }, shared: { command: 'z' } } }),
    );

    await tab('专家').click();
    const editor = page.getByRole('region', { name: '专家编辑' });
    await editor.getByLabel('名称').fill('子目录专家');
    await editor.getByLabel('角色提示').fill('只看子目录');
    await editor.getByLabel('输出格式').fill('摘要');
    const offered = async (legend, prefix) => {
      const names = await editor.locator('fieldset', { has: page.locator('legend', { hasText: legend }) }).getByRole('checkbox').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
      return names.map((n) => n.slice(prefix.length)).sort();
    };
    // At the root, the root's servers are offered; after ticking one, move to sub/.
    await editor.getByRole('checkbox', { name: 'MCP 服务器 root-docs' }).check();
    await editor.getByLabel('工作目录（相对项目或绝对路径）').fill('sub');
    await editor.getByRole('checkbox', { name: 'MCP 服务器 sub-tools' }).waitFor();
    assert.deepEqual(await offered('MCP 服务器', 'MCP 服务器 '), ['global-search', 'root-docs', 'sub-tools']);
    assert.deepEqual(await offered('Skills', 'Skill '), ['sub-skill']);
    // The one still ticked from the root says it is not available here; the check agrees.
    await editor.locator('label', { hasText: 'root-docs' }).getByText('（此工作目录下不可用）').waitFor();
    await editor.getByRole('button', { name: '校验' }).click();
    await editor.getByRole('alert').getByText('MCP 服务不存在、配置无效或已停用：root-docs').waitFor();
    // Unticked, it is gone: it was never on offer here.
    await editor.getByRole('checkbox', { name: 'MCP 服务器 root-docs' }).click();
    await editor.getByRole('checkbox', { name: 'MCP 服务器 root-docs' }).waitFor({ state: 'detached' });
    assert.deepEqual(await offered('MCP 服务器', 'MCP 服务器 '), ['global-search', 'sub-tools']);

    // Everything offered, ticked together, passes the check and saves.
    await editor.getByRole('checkbox', { name: 'MCP 服务器 sub-tools' }).check();
    await editor.getByRole('checkbox', { name: 'MCP 服务器 global-search' }).check();
    await editor.getByRole('checkbox', { name: 'Skill sub-skill' }).check();
    await editor.getByRole('button', { name: '校验' }).click();
    await editor.getByText(`校验通过，工作目录：${sub}`).waitFor();
    await editor.getByRole('button', { name: '保存专家' }).click();
    await editor.getByText('已保存专家「子目录专家」').waitFor();
    const [stored] = JSON.parse(readFileSync(join(backend.root, 'backend', 'data', 'quelt', 'experts.json'), 'utf8'))[project];
    assert.deepEqual([stored.workingDir, stored.mcp, stored.skills], ['sub', ['sub-tools', 'global-search'], ['sub-skill']]);
    assert.deepEqual(errors, []);
  });
});
