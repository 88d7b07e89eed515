import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FlagChecklist } from '../delivery/FlagChecklist';
import { newRequestId } from '../delivery/groups/draft';
import { SCHEDULER_CHANGED } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { Hash } from '../lib/Hash';
import { formatDateTime } from '../lib/format';
import { useReloadOn } from '../lib/useReloadOn';
import {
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
      },
      (e) => mine === asked.current && setError(errorText(e)),
    );
  };
  useEffect(() => {
    load();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  useReloadOn(SCHEDULER_CHANGED, () => {
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      load();
    }, RELOAD_DELAY_MS);
  });
  return { list, error, reload: load };
}

// The task centre's scheduled tasks of every project, their runs, and the form for one task.
export function ScheduledTasksView({ project }: { project: string }) {
  const { list, error, reload } = useSchedulerList();
  const [editing, setEditing] = useState<ScheduledTask>(() => newTask(project));
  const [formKey, setFormKey] = useState(0);
  const [actionError, setActionError] = useState<string | null>(null);
  const edit = (task: ScheduledTask) => {
    setEditing(task);
    setFormKey((k) => k + 1);
  };
  const act = async (work: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await work();
    } catch (e) {
      setActionError(errorText(e));
    }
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
      {actionError && <ErrorAlert>{actionError}</ErrorAlert>}
      <section class="scheduled-tasks" aria-label="定时任务列表">
        {list && list.tasks.length === 0 && <p class="muted">还没有定时任务。</p>}
        <ul>
          {list?.tasks.map((t) => (
            <TaskRow key={t.id} task={t} onEdit={() => edit(t)} act={act} />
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
        {list && list.runs.length === 0 && <p class="muted">还没有运行记录。</p>}
        <ul>
          {list?.runs.map((r) => (
            <RunRow key={r.id} run={r} act={act} />
          ))}
        </ul>
      </section>
      <button type="button" class="link-button" onClick={reload}>
        刷新
      </button>
    </div>
  );
}

function TaskRow({ task, onEdit, act }: { task: ScheduledTask; onEdit: () => void; act: (work: () => Promise<unknown>) => Promise<void> }) {
  const [confirming, setConfirming] = useState(false);
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (confirming) keep.current?.focus();
  }, [confirming]);
  return (
    <li class="scheduled-task" data-paused={task.paused} aria-label={task.name}>
      <div class="scheduled-task-head">
        <strong>{task.name}</strong>
        <span class="scheduled-kind">{task.kind === 'delivery' ? '后台交付' : '内置检查'}</span>
        {task.paused && <span class="scheduled-paused">已暂停</span>}
      </div>
      <div class="muted">{scheduleInWords(task.schedule)}</div>
      <div class="scheduled-next">下次运行：{task.nextAt === null ? '—' : formatDateTime(task.nextAt)}</div>
      <div class="scheduled-actions">
        <button type="button" onClick={() => void act(() => schedulerRun(task.id, newRequestId()))}>
          立即运行
        </button>
        <button type="button" onClick={() => void act(() => schedulerPause(task.id, !task.paused))}>
          {task.paused ? '恢复' : '暂停'}
        </button>
        <button type="button" onClick={onEdit}>
          编辑
        </button>
        {confirming ? (
          <span class="scheduled-confirm" role="group" aria-label="确认删除">
            删除后运行记录仍会保留。
            <button type="button" class="danger" onClick={() => void act(() => schedulerDelete(task.id))}>
              确认删除
            </button>
            <button type="button" ref={keep} onClick={() => setConfirming(false)}>
              保留
            </button>
          </span>
        ) : (
          <button type="button" onClick={() => setConfirming(true)}>
            删除
          </button>
        )}
      </div>
    </li>
  );
}

function RunRow({ run, act }: { run: ScheduledRun; act: (work: () => Promise<unknown>) => Promise<void> }) {
  const active = run.status === 'running' || run.status === 'pending';
  return (
    <li class="scheduled-run" data-status={run.status} aria-label={`${run.name} ${STATUS_LABELS[run.status] ?? run.status}`}>
      <div class="scheduled-task-head">
        <strong>{run.name}</strong>
        <span class="scheduled-status">{STATUS_LABELS[run.status] ?? run.status}</span>
        {active && (
          <button type="button" onClick={() => void act(() => schedulerCancel(run.id))}>
            取消运行
          </button>
        )}
      </div>
      <div class="scheduled-detail">{run.detail}</div>
      <div class="muted">
        计划 {formatDateTime(run.scheduledAt)} · 结束 {run.finishedAt === null ? '—' : formatDateTime(run.finishedAt)}
      </div>
      {run.status === 'pending' && run.request && <PendingDelivery run={run} />}
    </li>
  );
}

// What an approval would start, shown for reading: the bound request, its base and expert, and
// its danger flags.
function PendingDelivery({ run }: { run: ScheduledRun }) {
  const request = run.request!;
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
        <dt>基线提交</dt>
        <dd>{run.base ? <Hash value={run.base} kind="base" /> : '—'}</dd>
        <dt>专家</dt>
        <dd>{run.expert ? run.expert.name : '未指定'}</dd>
      </dl>
      {run.flags.length > 0 ? (
        <FlagChecklist flags={run.flags} acked={new Set()} onChange={() => {}} label="危险项" disabled />
      ) : (
        <p class="muted">没有需要确认的危险项。</p>
      )}
    </div>
  );
}
