import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CommandsEditor } from '../lib/CommandsEditor';
import { InViewAlert } from '../lib/InView';
import { Tabs } from '../lib/Tabs';
import { ErrorAlert } from '../lib/ErrorAlert';
import { explainCheckDetail } from '../lib/errorText';
import { useAction } from '../lib/useAction';
import { AutoTaskPage } from '../pages';
import { ProposalCount } from '../delivery/proposals';
import { useCurrentProject } from '../state/project';
import { appendToDraft, focusDraft } from '../terminal/drafts';
import { focusTerminal, terminalTabs } from '../terminal/tabs';
import {
  engineeringApprove,
  engineeringBegin,
  engineeringCancel,
  engineeringHandoff,
  engineeringRegisterMcp,
  engineeringResume,
  engineeringRun,
  type BeginMode,
  type CheckOutcome,
  type EngineeringSnapshot,
  type Finding,
} from './api';
import { prepareDelegation, useDelegation, withdrawDelegation } from './delegation';
import { useEngineering } from './engineering';
import { BatchLessons } from '../memory/BatchLessons';
import { Button, EmptyState, TextArea } from '../lib/controls';
import './engineering.css';

// The refusal that waits on a write the gate allowed: agy's next idle stop releases it.
const WAITS_ON_WRITE = '请等待当前写入或检查结束';
const WAIT_HINT = 'agy 下一次空闲停止（或其写入完成）时会释放等待中的写入，之后可再试。';

const STAGE7_LINE = '继续 /coding 阶段 7 压实。以下是当前 Worktree 的原生验收和独立评审交付，请核对后继续。';
const MCP_REGISTERED = '已写入项目 MCP 配置（.agents/mcp_config.json），新启动的 agy 会话即可加载 quelt-index 及其工程记忆工具。';

// The stage-7 step is offered exactly for an approved batch whose verification passed and whose
// review completed without a blocking finding.
function stage7Ready(s: EngineeringSnapshot): boolean {
  return (
    s.approved &&
    s.verification.status === 'passed' &&
    s.review.status === 'completed' &&
    !s.review.findings.some((f) => f.severity === 'blocking')
  );
}

// What each mode button starts, for the tooltip and the screen reader.
const MODE_HINTS = {
  ENG: 'ENG 完整工程流程：先批准计划、允许路径与验收命令，写入受范围限制，之后验收并独立评审',
  LITE: 'LITE 轻量流程：批准允许路径与验收命令后即可改动，适合小改动',
  VERIFY: 'VERIFY 验收：在当前工作树上运行已批准的验收命令，期间暂停写入',
} as const;
const MODE_NAMES: Record<string, string> = { ENG: '完整工程', LITE: '轻量', VERIFY: '验收中' };
const STAGE_HINTS = {
  5: '阶段 5：批准——确认计划、允许路径与验收命令',
  6: '阶段 6：实现——按批准的任务书改代码，这里交给 agy 完成',
  7: '阶段 7：压实——核对验收与独立评审的结果后收尾',
} as const;

const STATUS_TEXTS: Record<string, string> = {
  pending: '待执行',
  running: '执行中',
  passed: '通过',
  failed: '失败',
  canceled: '已取消',
  completed: '已完成',
  stale: '已失效',
};

// The engineering mode of one agy tab, beside its terminal.
export function EngineeringPanel({ tabId }: { tabId: string }) {
  const snapshot = useEngineering(tabId);
  const { busy, error, run } = useAction();
  // Which control the last error belongs to: the approval's refusal shows under 批准, the rest
  // under the panel's buttons.
  const [errorAt, setErrorAt] = useState<'panel' | 'approve'>('panel');
  const [focusPlan, setFocusPlan] = useState(0);
  const [delegating, setDelegating] = useState(false);
  const [registered, setRegistered] = useState(false);
  const delegation = useDelegation(tabId);
  const [autoTask, setAutoTask] = useState(false);
  const project = useCurrentProject();

  const act = (work: () => Promise<unknown>, after?: () => void, at: 'panel' | 'approve' = 'panel') => {
    setErrorAt(at);
    return run(async () => {
      await work();
      after?.();
    });
  };

  const batchId = snapshot?.batchId ?? null;
  const begin = (mode: BeginMode) => act(() => engineeringBegin(tabId, mode), () => setFocusPlan((n) => n + 1));
  const fillStage7 = (id: string) =>
    act(async () => {
      const report = await engineeringHandoff(tabId, id);
      appendToDraft(tabId, `${STAGE7_LINE}\n${JSON.stringify(report, null, 2)}`);
      focusDraft(tabId);
    });
  const register = () =>
    act(async () => {
      setRegistered(false);
      await engineeringRegisterMcp(tabId);
      setRegistered(true);
    });

  return (
    <aside class="engineering-panel" aria-label="工程模式" aria-busy={busy}>
      <header class="engineering-head">
        <strong>工程模式</strong>
        <span
          class="engineering-mode"
          data-mode={snapshot?.mode ?? ''}
          title={snapshot?.mode ? MODE_HINTS[snapshot.mode] : '尚未开始工程批次'}
        >
          {snapshot?.mode || '未开启'}
        </span>
        {snapshot?.mode && <span class="engineering-mode-name muted">{MODE_NAMES[snapshot.mode]}</span>}
        {snapshot && (
          <span class={snapshot.hookSeen ? 'engineering-hook seen' : 'engineering-hook'} data-seen={snapshot.hookSeen}>
            {snapshot.hookSeen ? '已收到 agy Hook' : '尚未收到 agy Hook'}
          </span>
        )}
        {snapshot?.running && (
          <span class="engineering-running" role="status">
            检查进行中…
            <Button disabled={busy} onClick={() => act(() => engineeringCancel(tabId))}>
              取消检查
            </Button>
          </span>
        )}
      </header>
      {snapshot && (
        <Tabs
          class="engineering-views"
          label="工程抽屉"
          tabs={[
            ['engineering', '工程'],
            [
              'auto',
              <>
                自动任务
                <ProposalCount projectPath={project ?? snapshot.root} />
              </>,
            ],
          ]}
          selected={autoTask ? 'auto' : 'engineering'}
          onSelect={(id) => setAutoTask(id === 'auto')}
        />
      )}
      {snapshot && autoTask && <AutoTaskPage projectPath={project ?? snapshot.root} sourcePath={snapshot.root} />}
      {snapshot === undefined && <p class="muted">正在读取工程状态…</p>}
      {snapshot === null && <EmptyState title="此终端没有工程记录（agy 启动后可用）。" />}
      {snapshot && !autoTask && (
        <>
          {snapshot.notice &&
            (snapshot.writeDenied ? (
              <p class="engineering-notice denied" role="alert" data-denied="true">
                写入被拒：{snapshot.notice}
              </p>
            ) : (
              <p class="engineering-notice" role="status">
                {snapshot.notice}
              </p>
            ))}
          {snapshot.scope.length > 0 && (
            <div class="engineering-scope">
              <span class="muted">批准范围</span>
              <ul aria-label="批准范围">
                {snapshot.scope.map((s) => (
                  <li key={s}>
                    <code>{s}</code>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {snapshot.batchId && (
            <dl class="engineering-outcomes">
              <Outcome label="验收" outcome={snapshot.verification} />
              <Outcome label="评审" outcome={snapshot.review} />
            </dl>
          )}
          <div class="engineering-actions">
            <Button disabled={busy} title={MODE_HINTS.ENG} onClick={() => begin('ENG')}>
              {batchId ? '新批次 ENG' : '开始 ENG'}
            </Button>
            <Button disabled={busy} title={MODE_HINTS.LITE} onClick={() => begin('LITE')}>
              {batchId ? '新批次 LITE' : '开始 LITE'}
            </Button>
            {batchId && snapshot.approved && (
              <Button
                disabled={busy || snapshot.running}
                title={MODE_HINTS.VERIFY}
                onClick={() => act(() => engineeringRun(tabId, batchId, false))}
              >
                VERIFY
              </Button>
            )}
            {batchId && snapshot.approved && (
              <Button
                disabled={busy || snapshot.running || snapshot.verification.status !== 'passed' || !snapshot.verification.revision}
                onClick={() => act(() => engineeringRun(tabId, batchId, true))}
              >
                独立评审
              </Button>
            )}
            {batchId && stage7Ready(snapshot) && (
              <Button disabled={busy || snapshot.running} title={STAGE_HINTS[7]} onClick={() => fillStage7(batchId)}>
                填入阶段 7 草稿
              </Button>
            )}
            {batchId && snapshot.mode === 'VERIFY' && (
              <Button disabled={busy || snapshot.running} onClick={() => act(() => engineeringResume(tabId, batchId))}>
                恢复实施
              </Button>
            )}
            {batchId && (
              <Button disabled={busy} onClick={() => act(() => engineeringCancel(tabId))}>
                取消本轮
              </Button>
            )}
          </div>
          {error && errorAt === 'panel' && (
            <InViewAlert message={error}>
              {error === WAITS_ON_WRITE && !snapshot.running && <span class="engineering-hint">{WAIT_HINT}</span>}
            </InViewAlert>
          )}
          {batchId && !snapshot.approved && (
            <ApproveForm
              key={batchId}
              snapshot={snapshot}
              busy={busy}
              error={errorAt === 'approve' ? error : null}
              focusSeq={focusPlan}
              onApprove={(plan, paths, commands) =>
                // Approved: the next keys are for the agent.
                act(() => engineeringApprove(tabId, batchId, plan, paths, commands), () => focusTerminal(tabId), 'approve')
              }
            />
          )}
          <section class="engineering-delegation" aria-label="agy 委派">
            {delegation ? (
              <p class="muted" role="status">
                agy 委派草稿已放入草稿框，发送即提交。
                <Button disabled={busy} onClick={() => act(() => withdrawDelegation(tabId))}>
                  撤回 agy 草稿
                </Button>
              </p>
            ) : (
              <Button disabled={busy} onClick={() => setDelegating(true)}>
                委派 agy 实现…
              </Button>
            )}
          </section>
          <section class="engineering-memory" aria-label="项目记忆">
            {batchId && snapshot.approved && (
              <BatchLessons
                tabId={tabId}
                batchId={batchId}
                stateKey={`${snapshot.verification.status}/${snapshot.review.status}/${snapshot.review.findings.length}`}
              />
            )}
            <Button disabled={busy} onClick={register}>
              注册工程 MCP
            </Button>
            {registered && (
              <p class="engineering-registered" role="status">
                {MCP_REGISTERED}
              </p>
            )}
          </section>
          <p class="engineering-coverage muted">{snapshot.coverage}</p>
        </>
      )}
      {delegating && snapshot && (
        <DelegationDialog
          snapshot={snapshot}
          tabId={tabId}
          onClose={() => setDelegating(false)}
        />
      )}
    </aside>
  );
}

function Outcome({ label, outcome }: { label: string; outcome: CheckOutcome }) {
  return (
    <>
      <dt>{label}</dt>
      <dd data-status={outcome.status} aria-label={label}>
        <span class="engineering-status">{STATUS_TEXTS[outcome.status] ?? outcome.status}</span>
        {outcome.detail && <pre class="engineering-detail">{explainCheckDetail(outcome.detail)}</pre>}
        {outcome.findings.length > 0 && <Findings findings={outcome.findings} />}
      </dd>
    </>
  );
}

// Plan, allowed paths (one a line, a trailing "/" for a folder) and acceptance commands, each an
// argument list edited one argument a field, never a shell line.
function ApproveForm({
  snapshot,
  busy,
  error,
  focusSeq,
  onApprove,
}: {
  snapshot: EngineeringSnapshot;
  busy: boolean;
  error: string | null;
  focusSeq: number;
  onApprove: (plan: string, paths: string[], commands: string[][]) => void;
}) {
  const [plan, setPlan] = useState('');
  const [paths, setPaths] = useState('');
  const [commands, setCommands] = useState<string[][]>([['']]);
  const planRef = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    planRef.current?.focus();
  }, [focusSeq]);

  const submit = (e: Event) => {
    e.preventDefault();
    const lines = paths
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '');
    onApprove(plan, lines, commands);
  };

  return (
    <form class="engineering-approve" aria-label="批准本批次" onSubmit={submit}>
      <label>
        计划或任务说明
        <TextArea controlRef={planRef} rows={3} value={plan} onInput={(e) => setPlan(e.currentTarget.value)} />
      </label>
      <label>
        允许路径（每行一个，目录以 / 结尾）
        <TextArea
          rows={3}
          value={paths}
          placeholder={'src/\ndocs/guide.md'}
          onInput={(e) => setPaths(e.currentTarget.value)}
        />
      </label>
      <CommandsEditor commands={commands} onChange={setCommands} />
      <Button type="submit" disabled={busy}>
        {busy ? '处理中…' : '批准'}
      </Button>
      {error && <InViewAlert message={error} />}
    </form>
  );
}

function Findings({ findings }: { findings: Finding[] }) {
  return (
    <ul class="engineering-findings" aria-label="评审发现">
      {findings.map((f, i) => (
        <li key={i} data-severity={f.severity}>
          <strong>{f.severity === 'blocking' ? '阻断' : '建议'}：{f.title}</strong>
          <span class="muted">
            {' '}
            {f.path}:{f.line}
          </span>
          <p>{f.explanation}</p>
          {f.quote && <pre class="engineering-detail">{f.quote}</pre>}
        </li>
      ))}
    </ul>
  );
}

// The stage-6 delegation: the approved task book, its acceptance, and the user's confirmation;
// the prepared draft goes to the terminal's draft box.
function DelegationDialog({
  snapshot,
  tabId,
  onClose,
}: {
  snapshot: EngineeringSnapshot;
  tabId: string;
  onClose: () => void;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [task, setTask] = useState('');
  const [acceptance, setAcceptance] = useState('');
  const [confirmed, setConfirmed] = useState(false);
  const { busy: working, error, run } = useAction();
  useLayoutEffect(() => {
    dialog.current?.showModal();
  }, []);

  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const projectPath = terminalTabs.get().open.find((t) => t.id === tabId)?.projectPath ?? snapshot.root;
      await prepareDelegation(tabId, {
        projectPath,
        confirmed,
        sourcePath: snapshot.root || projectPath,
        acceptance,
        task,
      });
      onClose();
      focusDraft(tabId);
    });
  };

  return (
    <dialog
      ref={dialog}
      class="engineering-dialog"
      aria-label="委派 agy 实现"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <form onSubmit={submit}>
        <p class="engineering-dialog-title">
          委派 agy 实现（<abbr title={STAGE_HINTS[6]}>阶段 6</abbr>）
        </p>
        <label>
          已批准任务书（含允许改动的路径）
          <TextArea autoFocus rows={6} value={task} onInput={(e) => setTask(e.currentTarget.value)} />
        </label>
        <label>
          验收口径（命令与预期结果）
          <TextArea rows={3} value={acceptance} onInput={(e) => setAcceptance(e.currentTarget.value)} />
        </label>
        <label class="engineering-confirm">
          <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.currentTarget.checked)} />
          我确认由 agy 实现，且<abbr title={STAGE_HINTS[5]}>阶段 5</abbr> 已批准此任务
        </label>
        {error && <InViewAlert message={error} />}
        <div class="engineering-dialog-actions">
          <Button onClick={onClose}>
            取消
          </Button>
          <Button type="submit" disabled={working}>
            {working ? '正在生成…' : '生成草稿'}
          </Button>
        </div>
      </form>
    </dialog>
  );
}
