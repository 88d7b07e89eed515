import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { trustedLinkDirectory } from '../links/api';
import { configStore, useConfig } from '../state/config';
import { Button } from '../lib/controls';

// Folders whose files open from terminal links without asking. Kept in the configuration by the
// backend itself, so a change takes effect at once, without 保存设置.
export function TrustedLinksSection() {
  const config = useConfig();
  const dirs = config?.trustedLinkDirs ?? [];
  const { busy, error, run } = useAction();

  const change = (remove: string | null) =>
    run(async () => {
      configStore.set(await trustedLinkDirectory(remove));
    });

  return (
    <section class="settings-group" aria-label="受信任的链接目录">
      <h2>受信任的链接目录</h2>
      <p class="hint">终端中指向这些目录及其子目录的文件链接直接打开；其他位置的文件先询问一次，并以只读方式预览。</p>
      {dirs.length === 0 ? (
        <p class="muted">尚未添加目录</p>
      ) : (
        <ul class="trusted-dirs">
          {dirs.map((dir) => (
            <li key={dir} class="setting-row">
              <span class="trusted-dir">{dir}</span>
              <Button disabled={busy} aria-label={`移除 ${dir}`} onClick={() => void change(dir)}>
                移除
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div class="settings-actions">
        <Button disabled={busy} onClick={() => void change(null)}>
          添加目录…
        </Button>
        {busy && <span class="muted">正在处理…</span>}
      </div>
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </section>
  );
}
