import { useEffect } from 'preact/hooks';
import { installAgentHooks, refreshHooks, removeAgentHooks, useHooks } from '../hooks/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { Button } from '../lib/controls';

// The hook set in agy's hooks.json: what the file holds now, installed or removed by a click.
// Not part of the settings record, so it takes effect at once, without 保存设置.
export function HooksSection() {
  const hooks = useHooks();

  useEffect(() => {
    void refreshHooks();
  }, []);

  const state = hooks.installed === null ? '正在读取…' : hooks.installed ? '已安装' : '未安装';
  return (
    <section class="settings-group" aria-label="agy Hook">
      <h2>agy Hook</h2>
      <p class="hint">agy 通过 Hook 向应用报告会话状态（运行、等待、提问）；未安装时终端标签的状态不会更新。</p>
      <div class="setting-row">
        <span>安装状态</span>
        <span class="hooks-state" data-installed={hooks.installed === null ? undefined : String(hooks.installed)}>
          {state}
        </span>
      </div>
      <div class="settings-actions">
        <Button disabled={hooks.busy} onClick={() => void installAgentHooks()}>
          安装 Hook
        </Button>
        <Button disabled={hooks.busy || hooks.installed === false} onClick={() => void removeAgentHooks()}>
          移除 Hook
        </Button>
        {hooks.busy && <span class="muted">正在处理…</span>}
      </div>
      {hooks.error && <ErrorAlert>{hooks.error}</ErrorAlert>}
    </section>
  );
}
