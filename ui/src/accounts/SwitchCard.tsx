import { useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { baseName } from '../lib/path';
import { showPage } from '../state/page';
import { selectProject } from '../state/project';
import { terminalEnded } from '../terminal/registry';
import { showTab, tabName, useTerminalTabs, type TerminalTab } from '../terminal/tabs';
import {
  backToSource,
  beginSwitch,
  cancelSwitch,
  confirmLoginOnly,
  dismissSwitch,
  refreshLoginStatus,
  type SwitchRecord,
} from './api';
import { offerSnapshot } from './snapshot';
import { handOffToNewSession, openLoginTerminal, resumeSourceSession } from './switchTerminals';
import { Button, Input } from '../lib/controls';
import { useAction } from '../lib/useAction';

export const STAGES: Record<string, string> = {
  awaiting_exits: '等待会话退出',
  awaiting_login: '等待登录',
  resuming: '正在恢复原会话',
  paused: '已暂停',
  identity_mismatch: '账号不一致',
  identity_unverified: '账号未核实',
  session_inaccessible: '原会话无法访问',
  completed: '已完成',
  canceled: '已取消',
};

export const stageLabel = (stage: string) => STAGES[stage] ?? stage;

const VAULT_OUTCOMES: Record<NonNullable<SwitchRecord['vaultOutcome']>, string> = {
  switched: '账号库切换已完成',
  rolled_back: '账号库切换未成功，原登录保持不变',
  needs_login: '账号库切换未成功，需重新登录',
  rollback_failed: '账号库切换回滚未完成，需人工处理',
};

const STEPS: Record<SwitchRecord['mode'], string[]> = {
  login_only: ['awaiting_exits', 'awaiting_login', 'completed'],
  handoff: ['awaiting_exits', 'awaiting_login', 'resuming', 'completed'],
};

// A stage off the straight path is shown as a step of its own where the switch left the path.
const DETOURS = ['paused', 'identity_mismatch', 'identity_unverified', 'session_inaccessible'];

function shownSteps(r: SwitchRecord): string[] {
  const steps = [...STEPS[r.mode]];
  if (!DETOURS.includes(r.stage)) return steps;
  const from = r.stage === 'paused' && r.pausedFromStage && steps.includes(r.pausedFromStage) ? r.pausedFromStage : null;
  const after = from ?? (r.stage === 'session_inaccessible' && steps.includes('resuming') ? 'resuming' : 'awaiting_login');
  steps.splice(steps.indexOf(after) + 1, 0, r.stage);
  return steps;
}

// The agy sessions still running, which the switch waits for, each with the way to its terminal.
function SessionsToClose() {
  const tabs = useTerminalTabs().open.filter((t) => t.engine === 'agy' && !t.accountLogin && !terminalEnded(t.id));
  if (tabs.length === 0) return null;
  const go = (tab: TerminalTab) => {
    selectProject(tab.projectPath);
    showPage('project');
    showTab(tab);
  };
  return (
    <div class="switch-sessions">
      <p>请先退出这些会话中的 agy（或关闭其标签页）：</p>
      <ul aria-label="待退出的会话">
        {tabs.map((t) => (
          <li key={t.id}>
            {baseName(t.projectPath)} · {tabName(t)}{' '}
            <Button kind="quiet" class="link-button" onClick={() => go(t)}>
              前往该会话
            </Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

type Action = 'login' | 'refresh' | 'resume' | 'confirm' | 'back' | 'handoff' | 'cancel' | 'dismiss';

// Per stage, only what can move the switch on from there.
function actionsFor(r: SwitchRecord): Action[] {
  const handoff = r.mode === 'handoff';
  switch (r.stage) {
    case 'awaiting_exits':
      return r.reusedExistingLogin ? ['cancel'] : ['login', 'refresh', 'cancel'];
    case 'awaiting_login':
    case 'paused':
    case 'identity_unverified':
      return ['login', 'refresh', handoff ? 'resume' : 'confirm', 'cancel'];
    case 'identity_mismatch':
      return handoff ? ['login', 'refresh', 'cancel'] : ['login', 'refresh', 'confirm', 'cancel'];
    case 'resuming':
      return ['resume', 'cancel'];
    case 'session_inaccessible':
      return ['back', 'handoff', 'cancel'];
    default:
      return ['dismiss'];
  }
}

const LABELS: Record<Action, string> = {
  login: '打开官方换登终端',
  refresh: '刷新登录状态',
  resume: '恢复原会话',
  confirm: '确认本机登录',
  back: '回原账号继续',
  handoff: '改用新会话交接',
  cancel: '取消',
  dismiss: '关闭',
};

// The switch under way: where it stands, what it says, and the actions of its stage.
export function SwitchCard({ record }: { record: SwitchRecord }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sourceEmail, setSourceEmail] = useState('');
  const needsSourceEmail = record.stage === 'session_inaccessible' && !record.source?.sourceAccount?.trim();

  const run = (action: Action) => {
    const steps: Record<Action, () => Promise<unknown>> = {
      login: () => openLoginTerminal(record),
      refresh: () =>
        refreshLoginStatus().then((r) => {
          offerSnapshot(r.snapshot);
          if (r.error) throw new Error(r.error);
        }),
      resume: () => resumeSourceSession(),
      confirm: () => confirmLoginOnly().then(offerSnapshot),
      back: () => backToSource(sourceEmail.trim() === '' ? null : sourceEmail).then(offerSnapshot),
      handoff: () => handOffToNewSession(),
      cancel: () => cancelSwitch().then(offerSnapshot),
      dismiss: () => dismissSwitch().then(offerSnapshot),
    };
    setBusy(action === 'login' || action === 'refresh' ? '正在运行 agy 官方命令…' : '正在处理…');
    setError(null);
    steps[action]()
      .catch((e) => setError(e instanceof Error ? e.message : String(e)))
      .finally(() => setBusy(null));
  };

  const steps = shownSteps(record);
  const at = steps.indexOf(record.stage);
  return (
    <section class="accounts-card switch-card" aria-label="账号切换" data-stage={record.stage} aria-busy={busy !== null}>
      <h2>{record.mode === 'handoff' ? '切换并接续当前任务' : '切换本机登录'}</h2>
      <ol class="switch-steps" aria-label="切换步骤">
        {steps.map((s, i) => (
          <li key={s} class={i === at ? 'current' : at >= 0 && i < at ? 'done' : undefined} aria-current={i === at ? 'step' : undefined}>
            {stageLabel(s)}
          </li>
        ))}
      </ol>
      <p>
        <span class="switch-stage" data-stage={record.stage}>
          {stageLabel(record.stage)}
        </span>
        {record.pausedFromStage && <span class="muted"> （中断于：{stageLabel(record.pausedFromStage)}）</span>}
        {record.targetAccount && <span> → {record.targetAccount}</span>}
      </p>
      <p class="switch-detail">{record.detail}</p>
      {record.stage === 'awaiting_exits' && !record.reusedExistingLogin && <SessionsToClose />}
      {record.vaultOutcome && (
        <p class="switch-vault-outcome" data-outcome={record.vaultOutcome}>
          {VAULT_OUTCOMES[record.vaultOutcome] ?? record.vaultOutcome}
        </p>
      )}
      {record.vaultError && <ErrorAlert>{record.vaultError}</ErrorAlert>}
      {record.vaultSwitchInFlight && (
        <p class="muted" role="status">
          正在用账号库写入目标账号…
        </p>
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {busy && (
        <p class="muted" role="status">
          {busy}
        </p>
      )}
      {needsSourceEmail && (
        <label class="switch-field">
          原账号邮箱
          <Input type="email" value={sourceEmail} onInput={(e) => setSourceEmail((e.target as HTMLInputElement).value)} />
        </label>
      )}
      <div class="switch-actions">
        {actionsFor(record).map((a) => (
          <Button key={a} disabled={busy !== null || !!record.vaultSwitchInFlight} onClick={() => run(a)}>
            {LABELS[a]}
          </Button>
        ))}
      </div>
    </section>
  );
}

// "切换本机登录": the target e-mail (may stay empty) and whether to log in again whatever the
// machine has now.
export function BeginLoginSwitch() {
  const [target, setTarget] = useState('');
  const [force, setForce] = useState(false);
  const { busy, error, run } = useAction();
  const start = () =>
    run(async () => {
      offerSnapshot(await beginSwitch({ mode: 'login_only', targetAccount: target, forceRelogin: force }));
    });
  return (
    <section class="accounts-card" aria-label="切换本机登录">
      <h2>切换本机登录</h2>
      <div class="switch-form">
        <label class="switch-field">
          目标邮箱
          <Input type="email" value={target} placeholder="留空则登录后以实际账号为准" onInput={(e) => setTarget((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          <input type="checkbox" checked={force} onChange={(e) => setForce((e.target as HTMLInputElement).checked)} /> 强制重新登录
        </label>
        <Button kind="primary" disabled={busy} onClick={() => void start()}>
          切换本机登录
        </Button>
      </div>
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </section>
  );
}
