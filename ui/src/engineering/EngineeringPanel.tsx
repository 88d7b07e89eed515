import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { focusTerminal } from '../terminal/tabs';
import {
  engineeringApprove,
  engineeringBegin,
  engineeringCancel,
  engineeringResume,
  engineeringRun,
  type BeginMode,
  type CheckOutcome,
  type EngineeringSnapshot,
} from './api';
import { useEngineering } from './engineering';
import './engineering.css';

// The refusal that waits on a write the gate allowed: agy's next idle stop releases it.
const WAITS_ON_WRITE = '请等待当前写入或检查结束';
const WAIT_HINT = 'agy 下一次空闲停止（或其写入完成）时会释放等待中的写入，之后可再试。';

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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [focusPlan, setFocusPlan] = useState(0);

  const act = async (work: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      after?.();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const batchId = snapshot?.batchId ?? null;
  const begin = (mode: BeginMode) => act(() => engineeringBegin(tabId, mode), () => setFocusPlan((n) => n + 1));

  return (
    <aside class="engineering-panel" aria-label="工程模式" aria-busy={busy}>
      <header class="engineering-head">
        <strong>工程模式</strong>
        <span class="engineering-mode" data-mode={snapshot?.mode ?? ''}>
          {snapshot?.mode || '未开启'}
        </span>
        {snapshot && (
          <span class={snapshot.hookSeen ? 'engineering-hook seen' : 'engineering-hook'} data-seen={snapshot.hookSeen}>
            {snapshot.hookSeen ? '已收到 agy Hook' : '尚未收到 agy Hook'}
          </span>
        )}
        {snapshot?.running && <span class="engineering-running">检查进行中…</span>}
      </header>
      {snapshot === undefined && <p class="muted">正在读取工程状态…</p>}
      {snapshot === null && <p class="muted">此终端没有工程记录（agy 启动后可用）。</p>}
      {snapshot && (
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
            <button type="button" disabled={busy} onClick={() => begin('ENG')}>
              {batchId ? '新批次 ENG' : '开始 ENG'}
            </button>
            <button type="button" disabled={busy} onClick={() => begin('LITE')}>
              {batchId ? '新批次 LITE' : '开始 LITE'}
            </button>
            {batchId && snapshot.approved && snapshot.mode !== 'VERIFY' && (
              <button type="button" disabled={busy} onClick={() => act(() => engineeringRun(tabId, batchId, false))}>
                VERIFY
              </button>
            )}
            {batchId && snapshot.mode === 'VERIFY' && (
              <button type="button" disabled={busy || snapshot.running} onClick={() => act(() => engineeringResume(tabId, batchId))}>
                恢复实施
              </button>
            )}
            {batchId && (
              <button type="button" disabled={busy} onClick={() => act(() => engineeringCancel(tabId))}>
                取消本轮
              </button>
            )}
          </div>
          {error && (
            <ErrorAlert>
              {error}
              {error === WAITS_ON_WRITE && !snapshot.running && <span class="engineering-hint">{WAIT_HINT}</span>}
            </ErrorAlert>
          )}
          {batchId && !snapshot.approved && (
            <ApproveForm
              key={batchId}
              snapshot={snapshot}
              busy={busy}
              focusSeq={focusPlan}
              onApprove={(plan, paths, commands) =>
                // Approved: the next keys are for the agent.
                act(() => engineeringApprove(tabId, batchId, plan, paths, commands), () => focusTerminal(tabId))
              }
            />
          )}
          <p class="engineering-coverage muted">{snapshot.coverage}</p>
        </>
      )}
    </aside>
  );
}

function Outcome({ label, outcome }: { label: string; outcome: CheckOutcome }) {
  return (
    <>
      <dt>{label}</dt>
      <dd data-status={outcome.status}>
        {STATUS_TEXTS[outcome.status] ?? outcome.status}
        {outcome.detail && <span class="engineering-detail">{outcome.detail}</span>}
      </dd>
    </>
  );
}

// Plan, allowed paths (one a line, a trailing "/" for a folder) and acceptance commands, each an
// argument list edited one argument a field, never a shell line.
function ApproveForm({
  snapshot,
  busy,
  focusSeq,
  onApprove,
}: {
  snapshot: EngineeringSnapshot;
  busy: boolean;
  focusSeq: number;
  onApprove: (plan: string, paths: string[], commands: string[][]) => void;
}) {
  const [plan, setPlan] = useState('');
  const [paths, setPaths] = useState('');
  const [commands, setCommands] = useState<string[][]>([['']]);
  const planRef = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    planRef.current?.focus();
  }, [focusSeq]);

  const setArg = (c: number, a: number, value: string) =>
    setCommands(commands.map((argv, i) => (i === c ? argv.map((x, j) => (j === a ? value : x)) : argv)));
  const addArg = (c: number) => setCommands(commands.map((argv, i) => (i === c ? [...argv, ''] : argv)));
  const removeArg = (c: number, a: number) =>
    setCommands(commands.map((argv, i) => (i === c ? argv.filter((_, j) => j !== a) : argv)));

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
        <textarea ref={planRef} rows={3} value={plan} onInput={(e) => setPlan(e.currentTarget.value)} />
      </label>
      <label>
        允许路径（每行一个，目录以 / 结尾）
        <textarea
          rows={3}
          value={paths}
          placeholder={'src/\ndocs/guide.md'}
          onInput={(e) => setPaths(e.currentTarget.value)}
        />
      </label>
      <fieldset class="engineering-commands">
        <legend>验收命令（按参数逐项填写，不经 shell）</legend>
        {commands.map((argv, c) => (
          <div class="engineering-command" key={c} role="group" aria-label={`验收命令 ${c + 1}`}>
            {argv.map((arg, a) => (
              <span class="engineering-arg" key={a}>
                <input
                  aria-label={`命令 ${c + 1} 参数 ${a + 1}`}
                  value={arg}
                  placeholder={a === 0 ? '程序' : '参数'}
                  onInput={(e) => setArg(c, a, e.currentTarget.value)}
                />
                {argv.length > 1 && (
                  <button type="button" aria-label={`删除命令 ${c + 1} 参数 ${a + 1}`} onClick={() => removeArg(c, a)}>
                    −
                  </button>
                )}
              </span>
            ))}
            <button type="button" onClick={() => addArg(c)}>
              添加参数
            </button>
            {commands.length > 1 && (
              <button type="button" onClick={() => setCommands(commands.filter((_, i) => i !== c))}>
                删除命令
              </button>
            )}
          </div>
        ))}
        <button type="button" onClick={() => setCommands([...commands, ['']])}>
          添加命令
        </button>
      </fieldset>
      <button type="submit" disabled={busy}>
        {busy ? '处理中…' : '批准'}
      </button>
    </form>
  );
}
