import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { showPage } from '../state/page';
import { promptQueues } from '../terminal/promptQueue';
import { tabName, type TerminalTab } from '../terminal/tabs';
import { beginSwitch, type SwitchSource } from './api';
import { offerSnapshot } from './snapshot';
import { Button, Input } from '../lib/controls';
import { useAction } from '../lib/useAction';

// The tab's session as a hand-off continues it: where it runs, how it was started, what it still
// had to send.
function sourceOf(tab: TerminalTab): SwitchSource {
  return {
    tabId: tab.id,
    projectPath: tab.projectPath,
    worktreePath: null,
    worktreeBranch: null,
    sessionId: tab.sessionId ?? tab.resumeSessionId ?? '',
    title: tabName(tab),
    args: tab.launchArgs ?? [],
    addDirs: [],
    queuedItems: (promptQueues.get()[tab.id] ?? []).map((q) => (q.sendAt === undefined ? { text: q.text } : { text: q.text, sendAt: q.sendAt })),
    inFlightItems: [],
  };
}

// "切换并接续当前任务" from a tab: the target e-mail, then the switch begins and the page follows it.
export function HandoffStart({ tab, onClose }: { tab: TerminalTab; onClose: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [target, setTarget] = useState('');
  const [force, setForce] = useState(false);
  const { busy, error, run } = useAction();
  useLayoutEffect(() => {
    dialog.current?.showModal();
  }, []);
  const start = () =>
    run(async () => {
      offerSnapshot(await beginSwitch({ mode: 'handoff', targetAccount: target, forceRelogin: force, source: sourceOf(tab) }));
      onClose();
      showPage('accounts');
    });
  return (
    <dialog
      ref={dialog}
      class="terminal-confirm handoff-start"
      aria-label="切换并接续当前任务"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <p class="terminal-confirm-title">切换并接续「{tabName(tab)}」</p>
      <label class="switch-field">
        目标邮箱
        <Input
          type="email"
          autoFocus
          value={target}
          onInput={(e) => setTarget((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && void start()}
        />
      </label>
      <label>
        <input type="checkbox" checked={force} onChange={(e) => setForce((e.target as HTMLInputElement).checked)} /> 强制重新登录
      </label>
      {error && <ErrorAlert>{error}</ErrorAlert>}
      <div class="terminal-confirm-actions">
        <Button onClick={onClose}>
          取消
        </Button>
        <Button kind="primary" disabled={busy} onClick={() => void start()}>
          开始切换
        </Button>
      </div>
    </dialog>
  );
}
