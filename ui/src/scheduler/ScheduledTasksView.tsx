import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FlagChecklist } from '../delivery/FlagChecklist';
import { newRequestId } from '../delivery/groups/draft';
import { autoDeliveryList } from '../delivery/api';
import { openInTaskCentre, stageLabel } from '../delivery/tasks';
import { DELIVERY_CHANGED, SCHEDULER_CHANGED } from '../events';
import { Button, EmptyState, InlineConfirm, Toolbar } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { Hash } from '../lib/Hash';
import { formatDateTime } from '../lib/format';
import { useAction } from '../lib/useAction';
import { useReloadOn } from '../lib/useReloadOn';
import {
  schedulerApprove,
  schedulerCancel,
  schedulerDelete,
  schedulerList,
  schedulerPause,
  schedulerRun,
  type RunStatus,
  type Schedule,
  type ScheduledRun,
  type ScheduledTask,
  type SchedulerList,
} from './api';
import { TaskForm, newTask } from './TaskForm';
import './scheduler.css';

// A burst of scheduler-changed events (a tick that settles several runs) makes one reload.
const RELOAD_DELAY_MS = 150;

const WEEKDAYS = ['一', '二', '三', '四', '五', '六', '日'];

const STATUS_LABELS: Record<RunStatus, string> = {
  running: '运行中',
  pending: '等待确认',
  succeeded: '已完成',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
  skipped: '已跳过',
  paused: '已暂停',
};

export function scheduleInWords(s: Schedule): string {
  switch (s.kind) {
    case 'once':
      return `单次 ${s.value.replace('T', ' ')}（${s.timezone}）`;
    case 'daily':
      return `每天 ${s.value}（${s.timezone}）`;
    case 'weekly':
      return `每周${WEEKDAYS[(s.weekday ?? 1) - 1] ?? '?'} ${s.value}（${s.timezone}）`;
    default:
      return `Cron ${s.value}（${s.timezone}）`;
  }
}

// The list of tasks and runs, kept fresh by the backend's events.
function useSchedulerList() {
  const [list, setList] = useState<SchedulerList | null>(null);
  const [stages, setStages] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const asked = useRef(0);
  const load = () => {
    const mine = ++asked.current;
    schedulerList().then(
      (l) => {
        if (mine !== asked.current) return;
        setList(l);
        setError(null);
        void loadStages(l, mine);
      },
      (e) => mine === asked.current && setError(errorText(e)),
    );
  };
  // The stage of each delivery task a run follows; a project that cannot be listed shows none.
  const loadStages = async (l: SchedulerList, mine: number) => {
    const projects = [...new Set(l.runs.filter((r) => r.deliveryId).map((r) => r.projectPath))];
    const found = new Map<string, string>();
    for (const p of projects) {
      try {
        for (const t of await autoDeliveryList(p)) found.set(t.id, t.stage);
      } catch {
        // the run's own detail still says where it stands
      }
    }
    if (mine === asked.current) setStages(found);
  };
  useEffect(() => {
    load();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const later = () => {
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      load();
    }, RELOAD_DELAY_MS);
  };
  useReloadOn(SCHEDULER_CHANGED, later);
  useReloadOn(DELIVERY_CHANGED, later);
  return { list, stages, error, reload: load };
}

// The task centre's scheduled tasks of every project, their runs, and the form for one task.
export function ScheduledTasksView({ project }: { project: string }) {
  const { list, stages, error, reload } = useSchedulerList();
  const [editing, setEditing] = useState<ScheduledTask>(() => newTask(project));
  const [formKey, setFormKey] = useState(0);
  const action = useAction();
  const edit = (task: ScheduledTask) => {
    setEditing(task);
    setFormKey((k) => k + 1);
  };
  const act: Act = async (work) => {
    await action.run(async () => {
      await work();
    });
  };
  const reloadEdited = async () => {
    const fresh = await schedulerList();
    const stored = fresh.tasks.find((t) => t.id === editing.id);
    edit(stored ?? newTask(project));
  };
  return (
    <div class="scheduled-view">
      <h2>定时任务</h2>
      {error && <ErrorAlert>无法读取定时任务：{error}</ErrorAlert>}
      {action.error && <ErrorAlert>{action.error}</ErrorAlert>}
      <section class="scheduled-tasks" aria-label="定时任务列表">
        {list && list.tasks.length === 0 && <EmptyState title="还没有定时任务。" />}
        <ul>
          {list?.tasks.map((t) => (
            <TaskRow key={t.id} task={t} onEdit={() => edit(t)} act={act} busy={action.busy} />
          ))}
        </ul>
      </section>
      <TaskForm
        key={formKey}
        initial={editing}
        onSaved={() => edit(newTask(project))}
        onCancel={() => edit(newTask(project))}
        onReload={() => void reloadEdited()}
      />
      <section class="scheduled-runs" aria-label="运行记录">
        <h3>运行记录</h3>
        {list && list.runs.length === 0 && <EmptyState title="还没有运行记录。" />}
        <ul>
          {list?.runs.map((r) => (
            <RunRow key={r.id} run={r} act={act} busy={action.busy} stage={r.deliveryId ? stages.get(r.deliveryId) : undefined} />
          ))}
        </ul>
      </section>
      <Button kind="quiet" class="link-button" onClick={reload}>
        刷新
      </Button>
    </div>
  );
}

// A change to a task or a run, one at a time; its refusal is shown above the list.
type Act = (work: () => Promise<unknown>) => Promise<void>;

function TaskRow({ task, onEdit, act, busy }: { task: ScheduledTask; onEdit: () => void; act: Act; busy: boolean }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <li class="scheduled-task" data-paused={task.paused} aria-label={task.name}>
      <div class="scheduled-task-head">
        <strong>{task.name}</strong>
        <span class="scheduled-kind">{task.kind === 'delivery' ? '后台交付' : '内置检查'}</span>
        {task.paused && <span class="scheduled-paused">已暂停</span>}
      </div>
      <div class="muted">{scheduleInWords(task.schedule)}</div>
      <div class="scheduled-next">下次运行：{task.nextAt === null ? '—' : formatDateTime(task.nextAt)}</div>
      <Toolbar class="scheduled-actions">
        <Button disabled={busy} onClick={() => void act(() => schedulerRun(task.id, newRequestId()))}>
          立即运行
        </Button>
        <Button disabled={busy} onClick={() => void act(() => schedulerPause(task.id, !task.paused))}>
          {task.paused ? '恢复' : '暂停'}
        </Button>
        <Button onClick={onEdit}>
          编辑
        </Button>
        {confirming ? (
          <InlineConfirm
            class="scheduled-confirm"
            label="确认删除"
            question="删除后运行记录仍会保留。"
            confirmLabel="确认删除"
            cancelLabel="保留"
            busy={busy}
            onConfirm={() => void act(() => schedulerDelete(task.id))}
            onCancel={() => setConfirming(false)}
          />
        ) : (
          <Button onClick={() => setConfirming(true)}>
            删除
          </Button>
        )}
      </Toolbar>
    </li>
  );
}

function RunRow({
  run,
  act,
  busy,
  stage,
}: {
  run: ScheduledRun;
  act: Act;
  busy: boolean;
  stage?: string;
}) {
  const active = run.status === 'running' || run.status === 'pending';
  return (
    <li class="scheduled-run" data-status={run.status} aria-label={`${run.name} ${STATUS_LABELS[run.status] ?? run.status}`}>
      <div class="scheduled-task-head">
        <strong>{run.name}</strong>
        <span class="scheduled-status">{STATUS_LABELS[run.status] ?? run.status}</span>
        {active && (
          <Button disabled={busy} onClick={() => void act(() => schedulerCancel(run.id))}>
            取消运行
          </Button>
        )}
      </div>
      <div class="scheduled-detail">
        {run.status === 'skipped' ? `跳过原因：${run.detail}` : run.detail}
      </div>
      {run.deliveryId && (
        <div class="scheduled-delivery">
          {stage && <span class="scheduled-stage">交付阶段：{stageLabel(stage)}</span>}
          <Button kind="quiet" class="link-button" onClick={() => openInTaskCentre(run.deliveryId!)}>
            在任务中心查看交付任务
          </Button>
        </div>
      )}
      <div class="muted">
        计划 {formatDateTime(run.scheduledAt)} · 结束 {run.finishedAt === null ? '—' : formatDateTime(run.finishedAt)}
      </div>
      {run.status === 'pending' && run.request && <PendingDelivery run={run} />}
    </li>
  );
}

// What an approval would start: the bound request, its base and expert, and each danger flag with
// its own box. The button starts the delivery once every flag is ticked.
function PendingDelivery({ run }: { run: ScheduledRun }) {
  const request = run.request!;
  const [acked, setAcked] = useState<Set<string>>(new Set());
  const { busy, error: refusal, run: start } = useAction();
  const ready = run.flags.every((f) => acked.has(f.code));
  const revision = run.expert && typeof run.expert.revision === 'string' ? run.expert.revision : null;
  const approve = () =>
    start(async () => {
      await schedulerApprove(run.id, run.flags.map((f) => f.code));
    });
  return (
    <div class="scheduled-pending" role="group" aria-label="待确认的交付">
      <dl>
        <dt>目标</dt>
        <dd class="scheduled-goal">{request.goal}</dd>
        <dt>允许改动路径</dt>
        <dd>{request.scope.join('、') || '—'}</dd>
        <dt>验收命令</dt>
        <dd>
          {request.commands.map((argv, i) => (
            <code key={i}>{argv.join(' ')}</code>
          ))}
        </dd>
        <dt>验收标准</dt>
        <dd>{request.acceptance && request.acceptance.length > 0 ? request.acceptance.join('；') : '—'}</dd>
        <dt>基线提交</dt>
        <dd>{run.base ? <Hash value={run.base} kind="base" /> : '—'}</dd>
        <dt>专家</dt>
        <dd>
          {run.expert ? run.expert.name : '未指定'}
          {revision && <span class="muted scheduled-revision">（版本 {revision}）</span>}
        </dd>
      </dl>
      {run.flags.length > 0 ? (
        <FlagChecklist flags={run.flags} acked={acked} onChange={setAcked} label="危险项" disabled={busy} />
      ) : (
        <EmptyState title="没有需要确认的危险项。" />
      )}
      {refusal && <ErrorAlert>无法启动：{refusal}</ErrorAlert>}
      <Button kind="primary" disabled={!ready || busy} aria-busy={busy} onClick={() => void approve()}>
        {busy ? '正在启动…' : '批准并启动'}
      </Button>
    </div>
  );
}
