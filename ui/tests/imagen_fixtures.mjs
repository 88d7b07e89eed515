// What the image page's walks share: a free port, a wait, the backend's image settings and the
// page opened from the sidebar.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { freePort, openRealShell } from './harness.mjs';

export { freePort };

export async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    if (await check().catch(() => false)) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The `prepare` of startBackend: a config.json holding these image settings.
export const withImagenSettings = (imagen) => async (root) => {
  const data = join(root, 'backend', 'data', 'quelt');
  await mkdir(data, { recursive: true, mode: 0o700 });
  await writeFile(join(data, 'config.json'), JSON.stringify({
    settings: { theme: 'system', closeToTray: false, notifyOnAttention: false, notifyOnDone: false, imagen },
  }));
};

// The real shell with the image page shown; `imagen` is the page's locator.
export async function openImagenPage(browser, backend) {
  const opened = await openRealShell(browser, backend);
  opened.page.setDefaultTimeout(15000);
  await opened.page.locator('.sidebar').getByRole('button', { name: '文生图' }).click();
  const imagen = opened.page.locator('.imagen-page');
  await imagen.getByRole('heading', { name: '文生图' }).waitFor();
  return { ...opened, imagen };
}
