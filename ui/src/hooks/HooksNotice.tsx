import { useEffect } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useCurrentProject } from '../state/project';
import { dismissHooksNotice, installAgentHooks, refreshHooks, useHooks } from './hooks';
import { Button } from '../lib/controls';
import './hooks.css';

// Above the terminals, once for all tabs: without the hook set no session reports its state, so
// the tabs' badges would show a state that is not the agent's.
export function HooksNotice() {
  const project = useCurrentProject();
  const hooks = useHooks();

  useEffect(() => {
    void refreshHooks();
  }, []);

  if (project === null || hooks.noticeDismissed || hooks.installed !== false) return null;
  return (
    <section class="hooks-notice" aria-label="Hook 提示">
      <span>未安装 agy Hook，终端里的会话状态不会更新。</span>
      <Button kind="primary" disabled={hooks.busy} onClick={() => void installAgentHooks()}>
        安装 Hook
      </Button>
      <Button onClick={dismissHooksNotice}>
        暂不安装
      </Button>
      {hooks.error && <ErrorAlert>{hooks.error}</ErrorAlert>}
    </section>
  );
}
