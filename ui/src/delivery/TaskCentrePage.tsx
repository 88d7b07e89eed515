import { Hash } from '../lib/Hash';
import { explainCheckDetail, explainError } from '../lib/errorText';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { DELIVERY_CHANGED } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { ErrorAlert } from '../lib/ErrorAlert';
import { baseName } from '../lib/path';
import { useCurrentProject } from '../state/project';
import { CentreViews } from './groups/CentreViews';
import { autoDeliveryCancel, autoDeliveryList, autoDeliveryResume, type Task } from './api';
import {
  PROGRESS_STEPS,
  canResume,
  engineLabel,
  formatDuration,
  isActiveStage,
  splitReview,
  stageLabel,
  stageProgress,
  taskToOpen,
  type Finding,
} from './tasks';
import './taskcentre.css';

// Stage changes inside a run send no event: while a task is active the list is read again this often.
const ACTIVE_POLL_MS = 1500;

const firstLine = (text: string) => text.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';

// The current project's automatic tasks, newest first: each with its stage and progress, and
// opened, what its implementer, acceptance run and reviewer answered.
export function TaskCentrePage() {
  const project = useCurrentProject();
  if (project === null) {
    return (
      <div class="task-centre">
        <h1>任务中心</h1>
        <p class="muted">请先在左侧选择项目。</p>
      </div>
    );
  }
  return <CentreViews project={project} tasks={<ProjectTasks key={project} project={project} />} />;
}

function ProjectTasks({ project }: { project: string }) {
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [opened, setOpened] = useState<string | null>(() => taskToOpen.get());
  const loads = useRef(0);
  const page = useRef<HTMLDivElement>(null);
  const focused = useRef(false);

  // Only the latest read is shown; a failed one leaves the last list on screen beside the error.
  const reload = useCallback(() => {
    const run = ++loads.current;
    autoDeliveryList(project).then(
      (value) => {
        if (run !== loads.current) return;
        setTasks(value);
        setLoadError(null);
      },
      (e) => run === loads.current && setLoadError(errorText(e)),
    );
  }, [project]);

  useEffect(() => {
    taskToOpen.set(null);
    reload();
    return () => {
      loads.current++;
    };
  }, [reload]);
  // Group notices and dispatches change no task of this list.
  useReloadOn(DELIVERY_CHANGED, reload, (payload) => !(typeof payload?.id === 'string' && payload.id.startsWith('group')));

  const anyActive = tasks?.some((t) => isActiveStage(t.stage)) ?? false;
  useEffect(() => {
    if (!anyActive) return;
    const timer = setInterval(reload, ACTIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [anyActive, reload]);

  // Once the first list is shown: the handed-over task, else the newest one, else the refresh.
  useLayoutEffect(() => {
    if (focused.current || tasks === null) return;
    focused.current = true;
    const root = page.current;
    const wanted = opened === null ? null : root?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(opened)}"] .task-toggle`);
    (wanted ?? root?.querySelector<HTMLElement>('.task-toggle') ?? root?.querySelector<HTMLElement>('.task-refresh'))?.focus();
  }, [tasks]);

  return (
    <div class="task-centre" ref={page}>
      <header class="task-centre-head">
        <h1>任务中心</h1>
        <span class="muted" title={project}>
          {baseName(project)}
        </span>
        <button type="button" class="task-refresh" onClick={reload}>
          刷新
        </button>
      </header>
      {loadError && <ErrorAlert>无法读取自动任务：{loadError}</ErrorAlert>}
      {tasks === null && !loadError && (
        <p class="muted" role="status">
          正在读取自动任务…
        </p>
      )}
      {tasks !== null && tasks.length === 0 && <p class="muted">此项目还没有自动任务。可在工程模式的“自动任务”中启动。</p>}
      {tasks !== null && tasks.length > 0 && (
        <ul class="task-list" aria-label="自动任务列表">
          {tasks.map((task) => (
            <TaskItem
              key={task.id}
              task={task}
              open={opened === task.id}
              onToggle={() => setOpened(opened === task.id ? null : task.id)}
              onChanged={reload}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

function TaskItem({ task, open, onToggle, onChanged }: { task: Task; open: boolean; onToggle: () => void; onChanged: () => void }) {
  const [busy, setBusy] = useState<'cancel' | 'resume' | null>(null);
  const [canceling, setCanceling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const active = isActiveStage(task.stage);
  useEffect(() => {
    if (!active) setCanceling(false);
  }, [active]);

  const act = async (kind: 'cancel' | 'resume') => {
    setBusy(kind);
    setError(null);
    try {
      if (kind === 'cancel') {
        await autoDeliveryCancel(task.id);
        setCanceling(true);
      } else {
        await autoDeliveryResume(task.id);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      onChanged();
    }
  };

  // A failed run's error is usually its detail too (the stored error is cut to 500 characters).
  const separateError = task.lastError !== undefined && task.lastError !== '' && !task.detail.startsWith(task.lastError);
  const progress = stageProgress(task.stage);
  const bodyId = `task-body-${task.id}`;
  const label = stageLabel(task.stage);
  return (
    <li class="task-item" data-task-id={task.id} data-stage={task.stage} aria-busy={busy !== null}>
      <div class="task-row">
        <button type="button" class="task-toggle" aria-expanded={open} aria-controls={bodyId} onClick={onToggle}>
          {firstLine(task.goal) || '自动任务'}
        </button>
        <span class={`task-stage task-stage-${task.stage}`}>{label}</span>
        {active && (
          <button type="button" disabled={busy !== null || canceling} onClick={() => void act('cancel')}>
            {canceling || busy === 'cancel' ? '正在取消…' : '取消'}
          </button>
        )}
        {canResume(task) && (
          <button type="button" disabled={busy !== null} onClick={() => void act('resume')}>
            {busy === 'resume' ? '正在恢复…' : '恢复'}
          </button>
        )}
      </div>
      {progress !== null && (
        <div
          class="task-progress"
          role="progressbar"
          aria-label="进度"
          aria-valuemin={0}
          aria-valuemax={PROGRESS_STEPS}
          aria-valuenow={progress}
          aria-valuetext={label}
        >
          <div style={{ width: `${(progress / PROGRESS_STEPS) * 100}%` }} />
        </div>
      )}
      <p class={task.stage === 'paused' ? 'task-detail failed' : 'task-detail'} title={task.detail}>
        {explainError(firstLine(task.detail))}
      </p>
      <dl class="task-meta">
        <dt>引擎</dt>
        <dd>
          实现 {engineLabel(task.codingEngine)} · 评审 {engineLabel(task.reviewEngine)}
        </dd>
        <dt>自动返修</dt>
        <dd>{task.repairs ?? 0} 次</dd>
        {task.durationMs !== undefined && (
          <>
            <dt>用时</dt>
            <dd>{formatDuration(task.durationMs)}</dd>
          </>
        )}
        {task.worktree && (
          <>
            <dt>Worktree</dt>
            <dd>
              <code>{task.worktree}</code>
            </dd>
          </>
        )}
        {task.commit && (
          <>
            <dt>交付提交</dt>
            <dd>
              <Hash value={task.commit} kind="commit" />
            </dd>
          </>
        )}
        {separateError && (
          <>
            <dt>最近错误</dt>
            <dd class="task-last-error" title={task.lastError}>
              {explainError(firstLine(task.lastError ?? ''))}
            </dd>
          </>
        )}
      </dl>
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {open && <TaskBody id={bodyId} task={task} separateError={separateError} />}
    </li>
  );
}

function TaskBody({ id, task, separateError }: { id: string; task: Task; separateError: boolean }) {
  const review = task.review === null ? null : splitReview(task.review);
  return (
    <div class="task-body" id={id} role="region" aria-label="任务详情">
      <TextSection title="任务目标" text={task.goal} />
      {task.detail.includes('\n') && <TextSection title="阶段说明" text={task.detail} />}
      {separateError && <TextSection title="最近错误" text={task.lastError ? explainError(task.lastError) : null} />}
      <TextSection title="实现说明" text={task.implementation ?? null} />
      <TextSection title="验收结果" text={task.verification === null ? null : explainCheckDetail(task.verification)} />
      <TextSection title="评审结果" text={review?.head ?? null} />
      {review?.findings && <Findings findings={review.findings} />}
      <p class="muted task-ids">
        任务 <code>{task.id}</code>
        {task.base && (
          <>
            {' · 基线 '}
            <Hash value={task.base} kind="base" />
          </>
        )}
      </p>
    </div>
  );
}

function TextSection({ title, text }: { title: string; text: string | null }) {
  return (
    <section class="task-text" aria-label={title}>
      <h3>{title}</h3>
      {text === null || text.trim() === '' ? <p class="muted">暂无</p> : <pre>{text}</pre>}
    </section>
  );
}

function Findings({ findings }: { findings: Finding[] }) {
  return (
    <section class="task-text" aria-label="评审发现">
      <h3>评审发现</h3>
      {findings.length === 0 ? (
        <p class="muted">评审没有列出问题。</p>
      ) : (
        <ul class="task-findings">
          {findings.map((f, i) => (
            <li key={i} class={f.severity === 'blocking' ? 'blocking' : 'advisory'}>
              <p class="task-finding-head">
                <span class="task-finding-severity">{f.severity === 'blocking' ? '阻断' : '建议'}</span>
                <strong>{f.title}</strong>
                <code>
                  {f.path}:{f.line}
                </code>
              </p>
              <p>{f.explanation}</p>
              {f.quote && <pre>{f.quote}</pre>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
