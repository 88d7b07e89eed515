import { Hash } from '../lib/Hash';
import { explainCheckDetail, explainError } from '../lib/errorText';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { InViewAlert } from '../lib/InView';
import { baseName } from '../lib/path';
import { useAction } from '../lib/useAction';
import { useCurrentProject } from '../state/project';
import { DiffView } from '../files/DiffView';
import { AutoTaskPage, forgetAutoTask } from './AutoTaskPage';
import { isBoolean, useKeptState } from '../lib/kept';
import { CentreViews } from './groups/CentreViews';
import { NextStep } from './NextStep';
import { autoDeliveryCancel, autoDeliveryResume, type Task } from './api';
import {
  PROGRESS_STEPS,
  canResume,
  engineLabel,
  formatDuration,
  isActiveStage,
  nextStep,
  splitReview,
  stageLabel,
  stageProgress,
  taskToOpen,
  type Finding,
} from './tasks';
import { useTaskList } from './useTaskList';
import { Button, EmptyState, PageHeading } from '../lib/controls';
import '../files/files.css';
import './taskcentre.css';

const firstLine = (text: string) => text.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';

// The current project's automatic tasks, newest first: each with its stage and progress, and
// opened, what its implementer, acceptance run and reviewer answered.
export function TaskCentrePage() {
  const project = useCurrentProject();
  if (project === null) {
    return (
      <div class="task-centre">
        <PageHeading title="任务中心" />
        <EmptyState title="请先在左侧选择项目。" />
      </div>
    );
  }
  return <CentreViews project={project} tasks={<ProjectTasks key={project} project={project} />} />;
}

function ProjectTasks({ project }: { project: string }) {
  const { tasks, loadError, reload } = useTaskList(project);
  const [opened, setOpened] = useState<string | null>(() => taskToOpen.get());
  const [creating, setCreating] = useKeptState(`quelt.taskCentre.new:${project}`, false, isBoolean);
  const closeNew = () => {
    forgetAutoTask(project, true);
    setCreating(false);
  };
  const page = useRef<HTMLDivElement>(null);
  const focused = useRef(false);
  const newButton = useRef<HTMLButtonElement>(null);
  // A task started here is opened and focused once the list holds it.
  const [started, setStarted] = useState<string | null>(null);

  useEffect(() => {
    taskToOpen.set(null);
  }, []);

  useLayoutEffect(() => {
    if (started === null || !tasks?.some((t) => t.id === started)) return;
    page.current?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(started)}"] .task-toggle`)?.focus();
    setStarted(null);
  }, [started, tasks]);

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
        <Button class="task-refresh" onClick={reload}>
          刷新
        </Button>
        {!creating && (
          <Button controlRef={newButton} onClick={() => setCreating(true)}>
            新建任务
          </Button>
        )}
      </header>
      {creating && (
        <section class="task-centre-new" aria-label="新建任务">
          <header class="task-centre-new-head">
            <h2>新建任务</h2>
            <Button
              onClick={() => {
                closeNew();
                requestAnimationFrame(() => newButton.current?.focus());
              }}
            >
              关闭
            </Button>
          </header>
          <AutoTaskPage
            projectPath={project}
            sourcePath={project}
            standalone
            onShowTask={(id) => {
              closeNew();
              setOpened(id);
              setStarted(id);
              reload();
            }}
          />
        </section>
      )}
      {loadError && <ErrorAlert>无法读取自动任务：{loadError}</ErrorAlert>}
      {tasks === null && !loadError && (
        <p class="muted" role="status">
          正在读取自动任务…
        </p>
      )}
      {tasks !== null && tasks.length === 0 && <EmptyState title="此项目还没有自动任务。可点「新建任务」，或在工程模式的“自动任务”中启动。" />}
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
  const action = useAction(onChanged);
  const [kind, setKind] = useState<'cancel' | 'resume'>('cancel');
  const busy = action.busy ? kind : null;
  // A cancel asked for and accepted: the run itself ends the task, so the button waits for that.
  const [canceling, setCanceling] = useState(false);
  const active = isActiveStage(task.stage);
  useEffect(() => {
    if (!active) setCanceling(false);
  }, [active]);

  const act = (next: 'cancel' | 'resume') => {
    setKind(next);
    return action.run(async () => {
      if (next === 'cancel') {
        await autoDeliveryCancel(task.id);
        setCanceling(true);
      } else {
        await autoDeliveryResume(task.id);
      }
    });
  };
  const step = nextStep(task);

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
          <Button disabled={busy !== null || canceling} onClick={() => void act('cancel')}>
            {canceling || busy === 'cancel' ? '正在取消…' : '取消'}
          </Button>
        )}
        {canResume(task) && (
          <Button disabled={busy !== null} onClick={() => void act('resume')}>
            {busy === 'resume' ? '正在恢复…' : '恢复'}
          </Button>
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
      {step && <NextStep text={step} worktree={task.worktree} />}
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
      {action.error && <InViewAlert message={action.error} />}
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
      {task.worktree && <TaskChanges task={task} />}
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

// What the task changed in its worktree and has not committed; a committed task's change is its commit.
function TaskChanges({ task }: { task: Task }) {
  return (
    <section class="task-text task-changes" aria-label="任务改动">
      <h3>任务改动</h3>
      {task.commit && (
        <p class="muted">
          改动已提交为 <code title={task.commit}>{task.commit.slice(0, 12)}</code>；下面是任务 worktree 中尚未提交的改动。
        </p>
      )}
      {/* Read again whenever the task moves on. */}
      <DiffView key={`${task.stage}:${task.repairs ?? 0}`} projectPath={task.worktree ?? ''} revision={0} />
    </section>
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
