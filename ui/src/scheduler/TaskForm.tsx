import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { openDialog } from '../bridge';
import { expertsList } from '../agentconfig/api';
import type { DeliveryRequest } from '../delivery/api';
import { RequestFields, commandArgvs, requestLines, type RequestSetters, type RequestValues } from '../delivery/RequestFields';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { ScheduleEditor, newSchedule } from './ScheduleEditor';
import { TASK_CHANGED, schedulerSave, type ScheduledTask, type TaskKind } from './api';
import { Button, Field, Input, Select, Toggle, Toolbar } from '../lib/controls';

const KIND_LABELS: Record<TaskKind, string> = { todo: '内置检查（TODO / FIXME）', delivery: '后台交付' };

export function newTask(project: string): ScheduledTask {
  return {
    id: '',
    version: 0,
    name: '',
    projectPath: project,
    workDir: project,
    kind: 'todo',
    expertId: null,
    request: null,
    schedule: newSchedule(),
    paused: false,
    nextAt: null,
    retryOnFailure: false,
    graceMinutes: 0,
  };
}

function requestValues(request: DeliveryRequest | null): RequestValues {
  return {
    goal: request?.goal ?? '',
    scope: (request?.scope ?? []).join('\n'),
    commands: request && request.commands.length > 0 ? request.commands : [['']],
    acceptance: (request?.acceptance ?? []).join('\n'),
    codingEngine: request?.codingEngine ?? 'agy',
    reviewEngine: request?.reviewEngine ?? 'agy',
    codingModel: request?.codingModel ?? '',
    reviewModel: request?.reviewModel ?? '',
  };
}

// Scheduled runs never commit on their own nor follow a terminal session.
function toRequest(v: RequestValues): DeliveryRequest {
  const acceptance = requestLines(v.acceptance);
  return {
    goal: v.goal,
    scope: requestLines(v.scope),
    commands: commandArgvs(v.commands),
    autoCommit: false,
    codingModel: v.codingModel.trim() || null,
    reviewModel: v.reviewModel.trim() || null,
    codingFallbackModel: null,
    reviewFallbackModel: null,
    codingEngine: v.codingEngine,
    reviewEngine: v.reviewEngine,
    ...(acceptance.length > 0 ? { acceptance } : {}),
  };
}

// A new task, or an edit of `initial`: saved whole, refusals shown as the backend words them. A
// save refused because the task changed meanwhile offers the stored copy (`onReload`).
export function TaskForm({
  initial,
  onSaved,
  onCancel,
  onReload,
}: {
  initial: ScheduledTask;
  onSaved: (task: ScheduledTask) => void;
  onCancel: () => void;
  onReload: () => void;
}) {
  const [task, setTask] = useState(initial);
  const [values, setValues] = useState(() => requestValues(initial.request));
  const { busy: saving, error, run } = useAction();
  const nameRef = useRef<HTMLInputElement>(null);
  const editing = initial.id !== '';
  useLayoutEffect(() => {
    if (editing) nameRef.current?.focus();
  }, [initial]);
  const experts = useAsyncLoad(() => expertsList(task.projectPath), [task.projectPath]);
  const standard = experts.state === 'ready' ? experts.value.filter((e) => e.permission === 'standard') : [];
  const set = <K extends keyof ScheduledTask>(key: K, value: ScheduledTask[K]) => setTask((t) => ({ ...t, [key]: value }));
  const setters = Object.fromEntries(
    (Object.keys(values) as (keyof RequestValues)[]).map((k) => [k, (v: unknown) => setValues((old) => ({ ...old, [k]: v }))]),
  ) as RequestSetters;

  const pickFolder = async () => {
    const dir = await openDialog({ directory: true, title: '选择工作目录', defaultPath: task.workDir });
    if (dir) set('workDir', dir);
  };

  const save = (e: Event) => {
    e.preventDefault();
    const delivery = task.kind === 'delivery';
    void run(async () => {
      const saved = await schedulerSave({
        ...task,
        request: delivery ? toRequest(values) : null,
        expertId: delivery ? task.expertId : null,
      });
      onSaved(saved);
    });
  };

  return (
    <form class="scheduled-form" aria-label={editing ? '编辑定时任务' : '新建定时任务'} onSubmit={save}>
      <h3>{editing ? `编辑「${initial.name}」` : '新建定时任务'}</h3>
      <Field label="任务名称">
        <Input controlRef={nameRef} value={task.name} onInput={(e) => set('name', e.currentTarget.value)} />
      </Field>
      <Field label="任务类型">
        <Select value={task.kind} onChange={(e) => set('kind', e.currentTarget.value as TaskKind)}>
          {(Object.entries(KIND_LABELS) as [TaskKind, string][]).map(([kind, label]) => (
            <option key={kind} value={kind}>
              {label}
            </option>
          ))}
        </Select>
      </Field>
      <div class="scheduled-folder">
        <span>工作目录</span>
        <code class="scheduled-folder-path">{task.workDir}</code>
        <Button onClick={() => void pickFolder()}>
          选择文件夹…
        </Button>
      </div>
      {task.kind === 'delivery' && (
        <fieldset class="scheduled-delivery">
          <legend>交付需求</legend>
          <Field label="专家">
            <Select value={task.expertId ?? ''} onChange={(e) => set('expertId', e.currentTarget.value || null)}>
              <option value="">不指定专家</option>
              {standard.map((e) => (
                <option key={e.id} value={e.id}>
                  {e.name}
                </option>
              ))}
            </Select>
          </Field>
          {experts.state === 'failed' && <ErrorAlert>无法读取专家：{experts.error}</ErrorAlert>}
          <RequestFields values={values} set={setters} idPrefix="scheduled" />
        </fieldset>
      )}
      <ScheduleEditor schedule={task.schedule} onChange={(s) => set('schedule', s)} />
      <div class="schedule-row">
        <Field label="补跑宽限（分钟）">
          <Input
            type="number"
            min={0}
            value={task.graceMinutes}
            onInput={(e) => set('graceMinutes', Math.max(0, Math.trunc(Number(e.currentTarget.value) || 0)))}
          />
        </Field>
        <Toggle label="失败后自动重试" checked={task.retryOnFailure} onChange={(on) => set('retryOnFailure', on)} />
      </div>
      <Toolbar class="scheduled-actions">
        <Button type="submit" kind="primary" disabled={saving}>
          {saving ? '正在保存…' : '保存'}
        </Button>
        {editing && (
          <Button onClick={onCancel}>
            取消编辑
          </Button>
        )}
      </Toolbar>
      {error && (
        <ErrorAlert>
          {error}
          {error === TASK_CHANGED && (
            <Button kind="quiet" class="link-button" onClick={onReload}>
              重新载入
            </Button>
          )}
        </ErrorAlert>
      )}
    </form>
  );
}
