// The Agent 配置 page against the real backend (quelt_ui_harness): a library rule injected and
// switched off, AGENTS.md saved and read back, an MCP server added and disabled, a skill folder
// imported twice with the second import replacing the first, a hook saved, and a malformed
// permission rule refused with its message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { harnessBinary, launchBrowser, withBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const homeOf = (backend) => join(backend.root, 'backend', 'home');
const json = (path) => JSON.parse(readFileSync(path, 'utf8'));

test('each kind of agent configuration is edited from its tab', { skip }, async () => {
  await withBackend(browser, async (backend, openPage) => {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const { page, errors } = await openPage();
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
    await page.getByRole('heading', { name: 'Agent 配置' }).waitFor();
    const tab = (name) => page.getByRole('tab', { name, exact: true }).click();

    // The rule library: a new rule, saved, injected into the project.
    await page.getByRole('button', { name: '新建规则' }).click();
    const editor = page.getByRole('region', { name: '规则编辑' });
    const name = editor.getByLabel('名称');
    assert.equal(await name.evaluate((el) => el === document.activeElement), true, 'typing starts in the name');
    await name.fill('测试 规则');
    await editor.getByLabel('内容').fill('  保持整洁  ');
    await editor.getByRole('button', { name: '保存规则' }).click();
    await editor.getByText('已保存规则「测试 规则」').waitFor();
    await page.getByRole('region', { name: '规则库' }).getByRole('button', { name: '测试 规则' }).waitFor();
    await editor.getByRole('button', { name: '注入到当前项目' }).click();
    await editor.getByText('已注入到项目：测试-规则.md').waitFor();
    const ruleFile = join(project, '.agents', 'rules', '测试-规则.md');
    assert.equal(readFileSync(ruleFile, 'utf8'), '---\ntrigger: always_on\n---\n\n保持整洁\n');

    // The project's rules: listed, switched off into .disabled.
    await tab('项目规则');
    const rules = page.getByRole('region', { name: '项目规则' });
    const toggle = rules.getByRole('switch', { name: '启用规则 测试-规则' });
    assert.equal(await toggle.isChecked(), true);
    await toggle.click();
    await rules.locator('[data-slug="测试-规则"] .ac-switch', { hasText: '已停用' }).waitFor();
    assert.equal(existsSync(ruleFile), false);
    assert.ok(existsSync(join(project, '.agents', 'rules', '.disabled', '测试-规则.md')));

    // AGENTS.md beside them: saved as typed, and the same text after a reload.
    const agents = page.getByRole('region', { name: 'AGENTS.md' });
    const text = '# 项目说明\n\n使用中文回答。 ';
    await agents.getByLabel('AGENTS.md 内容').fill(text);
    await agents.getByRole('button', { name: '保存 AGENTS.md' }).click();
    await agents.getByText('已保存 AGENTS.md').waitFor();
    assert.equal(readFileSync(join(project, 'AGENTS.md'), 'utf8'), text);
    writeFileSync(join(project, 'AGENTS.md'), text + '外部修改');
    await agents.getByRole('button', { name: '重新读取' }).click();
    await page.waitForFunction(
      (want) => document.querySelector('[aria-label="AGENTS.md 内容"]')?.value === want,
      text + '外部修改',
    );

    // MCP: a project server added, then switched off.
    await tab('MCP 服务器');
    const mcpEditor = page.getByRole('region', { name: 'MCP 服务器编辑' });
    await mcpEditor.getByLabel('服务器名称').fill('demo');
    await mcpEditor.getByLabel('配置（JSON）').fill('{"command": "demo-server", "args": ["--x"]}');
    await mcpEditor.getByRole('button', { name: '保存服务器' }).click();
    const projectServers = page.getByRole('region', { name: '当前项目' });
    const mcpSwitch = projectServers.getByRole('switch', { name: '启用 MCP 服务器 demo' });
    await mcpSwitch.waitFor();
    await mcpSwitch.click();
    await projectServers.locator('[data-name="demo"] .ac-switch', { hasText: '已停用' }).waitFor();
    assert.deepEqual(json(join(project, '.agents', 'mcp_config.json')), {
      mcpServers: { demo: { args: ['--x'], command: 'demo-server', disabled: true } },
    });

    // Skills: a folder imported, then again; the second asks and replaces.
    await tab('Skills');
    const source = join(backend.root, 'downloads', 'review-helper');
    mkdirSync(join(source, 'scripts'), { recursive: true });
    writeFileSync(join(source, 'SKILL.md'), '---\nname: review-helper\ndescription: 帮助审阅\n---\n\n步骤\n');
    writeFileSync(join(source, 'scripts', 'a.sh'), 'echo 1\n');
    const skills = page.getByRole('region', { name: 'Skills' });
    await backend.answerDialog('folder', source);
    await skills.getByRole('button', { name: '导入文件夹…' }).click();
    await page.getByText('已导入 Skill「review-helper」').waitFor();
    await skills.locator('[data-name="review-helper"]').waitFor();
    const installed = join(project, '.agents', 'skills', 'review-helper');
    assert.ok(existsSync(join(installed, 'scripts', 'a.sh')));
    writeFileSync(join(source, 'scripts', 'b.sh'), 'echo 2\n');
    await backend.answerDialog('folder', source);
    await skills.getByRole('button', { name: '导入文件夹…' }).click();
    const ask = page.getByRole('alertdialog', { name: '替换 Skill' });
    await ask.getByText('已存在同名 Skill「review-helper」').waitFor();
    assert.equal(existsSync(join(installed, 'scripts', 'b.sh')), false, 'nothing changes before the answer');
    await ask.getByRole('button', { name: '替换' }).click();
    await page.getByText('已导入 Skill「review-helper」').waitFor();
    assert.ok(existsSync(join(installed, 'scripts', 'b.sh')));

    // Hooks: a global definition saved as raw JSON.
    await tab('Hooks');
    const hookEditor = page.getByRole('region', { name: 'Hook 编辑' });
    await hookEditor.getByLabel('Hook 名称').fill('notify');
    await hookEditor.getByLabel('定义（JSON）').fill('{"Stop": [{"type": "command", "command": "echo done"}]}');
    await hookEditor.getByRole('button', { name: '保存 Hook' }).click();
    await page.getByRole('region', { name: '全局' }).locator('[data-name="notify"]').waitFor();
    assert.equal(
      readFileSync(join(homeOf(backend), '.gemini', 'config', 'hooks.json'), 'utf8'),
      '{\n  "notify": {\n    "Stop": [\n      {\n        "command": "echo done",\n        "type": "command"\n      }\n    ]\n  }\n}',
    );

    // Permissions: a rule with a space before its parenthesis is refused with its message.
    await tab('权限');
    const permissions = page.getByRole('region', { name: '权限规则' });
    await permissions.getByLabel('允许（allow）').fill('Read(*)\nBash (ls)');
    await permissions.getByRole('button', { name: '保存权限' }).click();
    await permissions.getByRole('alert').getByText('规则「Bash (ls)」的动作名非法（括号前不可有空格）').waitFor();
    assert.equal(existsSync(join(homeOf(backend), '.gemini', 'antigravity-cli', 'settings.json')), false);
    await permissions.getByLabel('允许（allow）').fill('Read(*)\n Read(*) ');
    await permissions.getByRole('button', { name: '保存权限' }).click();
    await permissions.getByText('已保存权限规则').waitFor();
    assert.deepEqual(json(join(homeOf(backend), '.gemini', 'antigravity-cli', 'settings.json')), {
      permissions: { allow: ['Read(*)'] },
    });
    assert.deepEqual(errors, []);
  });
});

test('an AGENTS.md that cannot be read shows its error and offers no save', { skip }, async () => {
  await withBackend(browser, async (backend, openPage) => {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(join(project, 'AGENTS.md'), { recursive: true });
    await backend.invoke('add_project', { path: project });
    const { page } = await openPage();
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
    await page.getByRole('tab', { name: '项目规则' }).click();
    const agents = page.getByRole('region', { name: 'AGENTS.md' });
    await agents.getByRole('alert').getByText('失败（为保护已有配置已中止）', { exact: false }).waitFor();
    assert.equal(await agents.getByRole('button', { name: '保存 AGENTS.md' }).count(), 0);
  });
});
