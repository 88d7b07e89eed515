import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { shellWords } from '../lib/shell';
import { Hash } from '../lib/Hash';
import { useAction } from '../lib/useAction';
import { FlagChecklist } from './FlagChecklist';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import type { Draft } from './api';
import {
  confirmDeliveryProposal,
  deliveryProposalDismiss,
  deliverySessionSet,
  deliverySessionStatus,
  type DeliveryProposal,
  type DeliverySessionStatus,
} from './session_api';
import { useProposals } from './proposals';
import { openInTaskCentre, stageLabel } from './tasks';
import { Button } from '../lib/controls';

// Ages are shown to the minute; the list redraws them this often.
const AGE_TICK_MS = 30000;

function ageText(createdMs: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now - createdMs) / 60000));
  return minutes === 0 ? '刚刚' : `${minutes} 分钟前`;
}

// The per-project switch through which agent sessions may propose tasks, with what is in place.
export function InSessionSwitch({ projectPath }: { projectPath: string }) {
  const [status, setStatus] = useState<DeliverySessionStatus | null>(null);
  // The position asked for while the backend installs or removes; the saved one otherwise.
  const [pending, setPending] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loaded = useAsyncLoad(() => deliverySessionStatus(projectPath), [projectPath], { onReady: setStatus });

  const set = async (enabled: boolean) => {
    setPending(enabled);
    setError(null);
    try {
      setStatus(await deliverySessionSet(projectPath, enabled));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setPending(null);
    }
  };
  const busy = pending !== null;

  return (
    <section class="in-session" aria-label="会话内提议任务" aria-busy={busy}>
      <label class="in-session-switch">
        <input
          type="checkbox"
          checked={pending ?? status?.enabled ?? false}
          disabled={busy || status === null}
          onChange={(e) => set(e.currentTarget.checked)}
        />
        允许 agy 会话提议自动任务
      </label>
      {loaded.state === 'failed' && <ErrorAlert>无法读取会话内提议状态：{loaded.error}</ErrorAlert>}
      {status && (
        <ul class="in-session-parts muted">
          <li data-ok={status.skillInstalled}>技能 auto-task：{status.skillInstalled ? '已安装' : '未安装'}</li>
          <li data-ok={status.mcpRegistered}>MCP 条目 quelt-index：{status.mcpRegistered ? '已登记' : '未登记'}</li>
        </ul>
      )}
      {status?.mcpPathMismatch && (
        <p class="in-session-warning" role="alert">
          项目的 quelt-index MCP 条目指向另一个 QUELT 程序，重新开启会改为当前程序。
        </p>
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </section>
  );
}

// The project's pending proposals, each to confirm as proposed, to edit in the task form, or to dismiss.
export function ProposalList({ projectPath, onEdit }: { projectPath: string; onEdit: (p: DeliveryProposal) => void }) {
  const { proposals, error, reload } = useProposals(projectPath);
  // Said above the list: the card it concerns has left it. A started task can be followed.
  const [done, setDone] = useState<{ text: string; taskId?: string } | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), AGE_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => setNow(Date.now()), [proposals]);

  const gone = (outcome: { text: string; taskId?: string }) => {
    setDone(outcome);
    reload();
  };
  if (error) return <ErrorAlert>无法读取任务提议：{error}</ErrorAlert>;
  const list = proposals ?? [];
  if (list.length === 0 && !done) return null;
  return (
    <section class="delivery-proposals" aria-label="待确认的任务提议">
      <h3>待确认的任务提议（{list.length}）</h3>
      {done && (
        <p class="delivery-proposal-answer" role="status">
          {done.text}
          {done.taskId && (
            <Button onClick={() => openInTaskCentre(done.taskId!)}>
              在任务中心查看
            </Button>
          )}
        </p>
      )}
      {list.map((p) => (
        <ProposalCard key={p.id} proposal={p} age={ageText(p.createdMs, now)} onEdit={onEdit} onGone={gone} />
      ))}
    </section>
  );
}

function ProposalCard({
  proposal: p,
  age,
  onEdit,
  onGone,
}: {
  proposal: DeliveryProposal;
  age: string;
  onEdit: (p: DeliveryProposal) => void;
  onGone: (outcome: { text: string; taskId?: string }) => void;
}) {
  const [acked, setAcked] = useState<Set<string>>(new Set());
  const { busy, error, run } = useAction();
  const allAcked = p.flags.every((f) => acked.has(f.code));

  const act = (work: () => Promise<{ text: string; taskId?: string }>) =>
    run(async () => {
      onGone(await work());
    });
  const confirm = () =>
    act(async () => {
      const task = await confirmDeliveryProposal(
        p,
        p.flags.filter((f) => acked.has(f.code)).map((f) => f.code),
      );
      return { text: `任务已启动（${stageLabel(task.stage)}）：${task.detail}`, taskId: task.id };
    });
  const dismiss = () =>
    act(async () => {
      await deliveryProposalDismiss(p.id);
      return { text: '已忽略任务提议' };
    });

  return (
    <article class="delivery-proposal" aria-label="任务提议" data-id={p.id} aria-busy={busy}>
      <p class="delivery-proposal-goal">{p.goal}</p>
      <dl>
        <dt>允许改动</dt>
        <dd>
          <ul>
            {p.scope.map((s) => (
              <li key={s}>
                <code>{s}</code>
              </li>
            ))}
          </ul>
        </dd>
        <dt>验收命令</dt>
        <dd>
          <ul>
            {p.commands.map((argv, i) => (
              <li key={i}>
                <code>{shellWords(argv)}</code>
              </li>
            ))}
          </ul>
        </dd>
        {p.acceptance.length > 0 && (
          <>
            <dt>验收条目</dt>
            <dd>
              <ul>
                {p.acceptance.map((a, i) => (
                  <li key={i}>{a}</li>
                ))}
              </ul>
            </dd>
          </>
        )}
        <dt>来源目录</dt>
        <dd>
          <code>{p.sourcePath}</code>
        </dd>
        <dt>基线提交</dt>
        <dd>
          <Hash value={p.base} kind="base" />
        </dd>
        <dt>会话模型</dt>
        <dd>{p.sessionModel ?? '未知'}</dd>
        <dt>提议时间</dt>
        <dd>{age}</dd>
      </dl>
      {p.flags.length > 0 && (
        <FlagChecklist class="delivery-proposal-flags" label="危险项" flags={p.flags} acked={acked} onChange={setAcked} />
      )}
      <div class="delivery-proposal-actions">
        <Button disabled={busy || !allAcked} onClick={confirm}>
          确认启动
        </Button>
        <Button disabled={busy} onClick={() => onEdit(p)}>
          编辑
        </Button>
        <Button disabled={busy} onClick={dismiss}>
          忽略
        </Button>
      </div>
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </article>
  );
}

// The task form's starting point for editing a proposal.
export function proposalDraft(p: DeliveryProposal): Draft {
  return { goal: p.goal, scope: p.scope, commands: p.commands, questions: [], acceptance: p.acceptance, base: p.base };
}
