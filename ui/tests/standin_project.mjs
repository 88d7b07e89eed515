// For the tests of terminal tabs against the real backend: one browser for a test file, and a
// project "proj" whose agy is the stand-in that echoes each line it reads (until "exit").
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export { skip, sharedBrowser } from './harness.mjs';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

// The backend hands its environment on to the terminals.
process.env.QUELT_STANDIN_ECHO = '1';

// Makes the project (once per backend) and stores `settings` with the stand-in as agy.
export async function standinProject(backend, settings = {}) {
  const project = join(realpathSync(backend.root), 'proj');
  mkdirSync(project, { recursive: true });
  const config = await backend.invoke('get_config');
  if (!config.projects.some((p) => p.path === project)) await backend.invoke('add_project', { path: project });
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY, ...settings } });
}

// A page with the project shown; `prepare(page)` runs before the project is chosen.
export async function openProject(openPage, prepare) {
  const opened = await openPage();
  if (prepare) await prepare(opened.page);
  await opened.page.locator('.project', { hasText: 'proj' }).click();
  return opened;
}

// The project with the hooks installed and an agy tab open; its engineering panel once the panel
// has seen the session's hooks.
export async function openEngineeringPanel(backend, openPage) {
  await standinProject(backend);
  await backend.invoke('install_hooks');
  const opened = await openProject(openPage);
  await opened.page.getByRole('button', { name: '新建 agy' }).click();
  await waitForScreen(opened.page, 'ready');
  const panel = opened.page.getByRole('complementary', { name: '工程模式' });
  await panel.locator('.engineering-hook[data-seen="true"]').waitFor();
  return { ...opened, panel };
}

export function waitForScreen(page, text) {
  return page.waitForFunction(
    (want) =>
      [...document.querySelectorAll('.terminal-view')].some(
        (v) => v.style.display !== 'none' && v.querySelector('.xterm-rows')?.textContent.includes(want),
      ),
    text,
  );
}

// The project "proj" as a git repository with one commit (a.txt, and an empty src/); its head.
export function gitProject(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  mkdirSync(join(project, 'src'), { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.invalid', '-C', project, ...args], {
      encoding: 'utf8',
    });
  git('init', '-q');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  return { project, head: git('rev-parse', 'HEAD').trim() };
}
