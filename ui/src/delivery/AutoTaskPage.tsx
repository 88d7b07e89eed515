import { Hash } from '../lib/Hash';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { FlagChecklist } from './FlagChecklist';
import { InSessionSwitch, ProposalList, proposalDraft } from './InSession';
import { NextStep } from './NextStep';
import { RequestFields, commandArgvs, requestLines } from './RequestFields';
import { startConfirmingProposal, type DeliveryProposal } from './session_api';
import { ErrorAlert } from '../lib/ErrorAlert';
import { InViewAlert } from '../lib/InView';
import { forgetKept, isBoolean, isRecord, isString, isStringArray, isStringMatrix, useKeptState } from '../lib/kept';
import { useAction } from '../lib/useAction';
import {
  autoDeliveryDraft,
  autoDeliveryStart,
  deliveryFlags,
  type DeliveryRequest,
  type Draft,
  type Engine,
  type Flag,
  type Task,
} from './api';
import { FIELD_LABELS, refusedField, type TaskField } from './start_refusal';
import { ENGINE_LABELS, isActiveStage, nextStep, openInTaskCentre, stageLabel } from './tasks';
import { useTaskList } from './useTaskList';
import { Button, Input, TextArea } from '../lib/controls';
import './delivery.css';


// What the form keeps across a reload, each under its own key below the form's.
const FORM_FIELDS = ['goal', 'answers', 'scope', 'commands', 'acceptance', 'codingEngine', 'reviewEngine', 'codingModel', 'reviewModel', 'autoCommit', 'started'] as const;
type FormField = (typeof FORM_FIELDS)[number];

const autoTaskKey = (sourcePath: string, standalone: boolean) => `quelt.autoTask:${standalone ? 'centre' : 'drawer'}:${sourcePath}`;

// Closing the form drops what it kept: the next one starts blank, as it always has.
export function forgetAutoTask(sourcePath: string, standalone: boolean) {
  const keep = autoTaskKey(sourcePath, standalone);
  ['requirement', 'draft', 'proposal', ...FORM_FIELDS.map((field) => `form.${field}`)].forEach((name) => forgetKept(`${keep}.${name}`));
}

const isEngine = (v: unknown): v is Engine => typeof v === 'string' && v in ENGINE_LABELS;
const isDraftOrNull = (v: unknown): v is Draft | null =>
  v === null ||
  (isRecord(v) &&
    typeof v.goal === 'string' &&
    typeof v.base === 'string' &&
    isStringArray(v.scope) &&
    isStringMatrix(v.commands) &&
    isStringArray(v.questions) &&
    isStringArray(v.acceptance));
const isProposalOrNull = (v: unknown): v is DeliveryProposal | null =>
  v === null || (isRecord(v) && typeof v.id === 'string' && typeof v.projectPath === 'string' && typeof v.sourcePath === 'string');
const isTaskOrNull = (v: unknown): v is Task | null =>
  v === null || (isRecord(v) && typeof v.id === 'string' && typeof v.projectPath === 'string' && typeof v.stage === 'string');

// Flags are asked for once typing pauses, not on every key.
const FLAG_DELAY_MS = 300;

type Screening = { state: 'loading' } | { state: 'ready'; flags: Flag[] } | { state: 'failed'; error: string };

const lines = requestLines;

// The automatic task of the engineering drawer (and of the task centre's 新建任务, `standalone`:
// without the agent session's proposals): a requirement drafted by agy (or by hand), then the
// task itself to edit, its danger flags to acknowledge one by one, and the start.
export function AutoTaskPage({
  projectPath,
  sourcePath,
  standalone = false,
  onShowTask = openInTaskCentre,
}: {
  projectPath: string;
  sourcePath: string;
  standalone?: boolean;
  onShowTask?: (id: string) => void;
}) {
  // A reload of the page finds the requirement, the draft and the form as the user left them.
  const keep = autoTaskKey(sourcePath, standalone);
  const [requirement, setRequirement] = useKeptState(`${keep}.requirement`, '', isString);
  const [drafting, setDrafting] = useState<'model' | 'manual' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useKeptState<Draft | null>(`${keep}.draft`, null, isDraftOrNull);
  // The session's proposal that the form edits; what the form then starts confirms it.
  const [proposal, setProposal] = useKeptState<DeliveryProposal | null>(`${keep}.proposal`, null, isProposalOrNull);
  useEffect(() => {
    if (!draft) FORM_FIELDS.forEach((field) => forgetKept(`${keep}.form.${field}`));
  }, [draft, keep]);
  const requirementRef = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    if (!draft) requirementRef.current?.focus();
  }, [draft]);

  const editProposal = (p: DeliveryProposal) => {
    setProposal(p);
    setDraft(proposalDraft(p));
  };

  const makeDraft = async (manual: boolean) => {
    setDrafting(manual ? 'manual' : 'model');
    setError(null);
    try {
      setDraft(await autoDeliveryDraft(sourcePath, requirement, manual));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setDrafting(null);
    }
  };

  return (
    <section class="auto-task" aria-label="自动任务" aria-busy={drafting !== null}>
      {!draft && !standalone && <InSessionSwitch projectPath={projectPath} />}
      {!draft && !standalone && <ProposalList projectPath={projectPath} onEdit={editProposal} />}
      {draft ? (
        <TaskForm
          key={draft.base + draft.goal}
          keep={`${keep}.form`}
          draft={draft}
          proposal={proposal}
          projectPath={projectPath}
          sourcePath={sourcePath}
          onShowTask={onShowTask}
          onRestart={() => {
            setProposal(null);
            setDraft(null);
          }}
        />
      ) : (
        <form
          class="auto-task-requirement"
          onSubmit={(e) => {
            e.preventDefault();
            makeDraft(false);
          }}
        >
          <label>
            任务需求
            <TextArea
              controlRef={requirementRef}
              rows={4}
              value={requirement}
              placeholder="描述要交付的改动与预期行为"
              onInput={(e) => setRequirement(e.currentTarget.value)}
            />
          </label>
          <div class="auto-task-actions">
            <Button type="submit" disabled={drafting !== null}>
              {drafting === 'model' ? '正在整理…' : '由 agy 整理'}
            </Button>
            <Button disabled={drafting !== null} onClick={() => makeDraft(true)}>
              手动填写
            </Button>
          </div>
          {drafting === 'model' && (
            <p class="muted" role="status">
              agy 正在只读勘察项目并整理任务草稿，可能需要几分钟…
            </p>
          )}
          {error && <ErrorAlert>{error}</ErrorAlert>}
        </form>
      )}
    </section>
  );
}

function TaskForm({
  keep,
  draft,
  proposal,
  projectPath,
  sourcePath,
  onShowTask,
  onRestart,
}: {
  keep: string;
  draft: Draft;
  proposal: DeliveryProposal | null;
  projectPath: string;
  sourcePath: string;
  onShowTask: (id: string) => void;
  onRestart: () => void;
}) {
  const kept = (field: FormField) => `${keep}.${field}`;
  const [goal, setGoal] = useKeptState(kept('goal'), draft.goal, isString);
  const [answers, setAnswers] = useKeptState<string[]>(kept('answers'), draft.questions.map(() => ''), (v): v is string[] => isStringArray(v) && v.length === draft.questions.length);
  const [scope, setScope] = useKeptState(kept('scope'), draft.scope.join('\n'), isString);
  const [commands, setCommands] = useKeptState<string[][]>(kept('commands'), draft.commands.length > 0 ? draft.commands : [['']], isStringMatrix);
  const [acceptance, setAcceptance] = useKeptState(kept('acceptance'), draft.acceptance.join('\n'), isString);
  const [codingEngine, setCodingEngine] = useKeptState<Engine>(kept('codingEngine'), 'agy', isEngine);
  const [reviewEngine, setReviewEngine] = useKeptState<Engine>(kept('reviewEngine'), 'agy', isEngine);
  const [codingModel, setCodingModel] = useKeptState(kept('codingModel'), '', isString);
  const [reviewModel, setReviewModel] = useKeptState(kept('reviewModel'), '', isString);
  const [autoCommit, setAutoCommit] = useKeptState(kept('autoCommit'), proposal !== null, isBoolean);
  const [screening, setScreening] = useState<Screening>({ state: 'loading' });
  // Danger flags are acknowledged again after a reload: a tick is never carried over unseen.
  const [acked, setAcked] = useState<Set<string>>(new Set());
  const { busy: starting, error, run } = useAction();
  // The started task stays on the form, so that a reload does not offer to start it twice.
  const [started, setStarted] = useKeptState<Task | null>(kept('started'), null, isTaskOrNull);
  // The field a refused start is about, with the request that was refused.
  const [refused, setRefused] = useState<TaskField | null>(null);
  const form = useRef<HTMLFormElement>(null);
  useLayoutEffect(() => {
    if (!error || refused === null) return;
    const field = form.current?.querySelector<HTMLElement>(`[data-field="${refused}"]`);
    (field?.matches('input, textarea, select, button') ? field : field?.querySelector<HTMLElement>('input, textarea, select, button'))?.focus();
  }, [error, refused]);
  const goalRef = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    goalRef.current?.focus();
  }, []);

  const scopeLines = lines(scope);
  const argvs = commandArgvs(commands);
  const screened = JSON.stringify([scopeLines, argvs]);
  useEffect(() => {
    let current = true;
    setScreening({ state: 'loading' });
    const timer = setTimeout(() => {
      deliveryFlags(scopeLines, argvs).then(
        (flags) => current && setScreening({ state: 'ready', flags }),
        (e) => current && setScreening({ state: 'failed', error: errorText(e) }),
      );
    }, FLAG_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [screened]);

  const flags = screening.state === 'ready' ? screening.flags : [];
  const allAcked = screening.state === 'ready' && flags.every((f) => acked.has(f.code));

  const fullGoal = () => {
    const answered = draft.questions
      .map((q, i) => [q, answers[i].trim()] as const)
      .filter(([, a]) => a !== '')
      .map(([q, a]) => `- ${q}\n  ${a}`);
    return answered.length > 0 ? `${goal}\n\n问题与回答：\n${answered.join('\n')}` : goal;
  };

  const start = (e: Event) => {
    e.preventDefault();
    setStarted(null);
    const items = lines(acceptance);
    const request: DeliveryRequest = {
      goal: fullGoal(),
      scope: scopeLines,
      commands: argvs,
      autoCommit,
      codingModel: codingModel.trim() || null,
      reviewModel: reviewModel.trim() || null,
      codingFallbackModel: null,
      reviewFallbackModel: null,
      codingEngine,
      reviewEngine,
      ...(items.length > 0 ? { acceptance: items } : {}),
    };
    void run(async () => {
      try {
        setStarted(
          await (proposal ? startConfirmingProposal(proposal.id) : autoDeliveryStart)(
            proposal?.projectPath ?? projectPath,
            proposal?.sourcePath ?? sourcePath,
            request,
            draft.base,
            flags.filter((f) => acked.has(f.code)).map((f) => f.code),
          ),
        );
        setRefused(null);
      } catch (err) {
        setRefused(refusedField(errorText(err), request));
        throw err;
      }
    });
  };
  // The refusal, under the field it names (or under 启动 when it names none).
  const refusal = (field: TaskField | null) =>
    error && refused === field ? (
      <InViewAlert message={field === null ? error : `${FIELD_LABELS[field]}：${error}`} />
    ) : null;
  const invalid = (field: TaskField) => (error && refused === field ? true : undefined);

  return (
    <form class="auto-task-form" aria-label="自动任务草稿" onSubmit={start} ref={form}>
      <p class="muted auto-task-base">
        基线提交 <Hash value={draft.base} kind="base" />
        <Button kind="quiet" class="link-button" data-field="base" onClick={onRestart}>
          重新整理
        </Button>
      </p>
      {refusal('base')}
      {draft.questions.length > 0 && (
        <fieldset class="auto-task-questions">
          <legend>agy 的问题（回答会附在目标后）</legend>
          {draft.questions.map((q, i) => (
            <label key={i}>
              {q}
              <Input
                aria-label={`回答 ${i + 1}`}
                value={answers[i]}
                onInput={(e) => setAnswers(answers.map((a, j) => (j === i ? e.currentTarget.value : a)))}
              />
            </label>
          ))}
        </fieldset>
      )}
      <RequestFields
        values={{ goal, scope, commands, acceptance, codingEngine, reviewEngine, codingModel, reviewModel }}
        set={{
          goal: setGoal,
          scope: setScope,
          commands: setCommands,
          acceptance: setAcceptance,
          codingEngine: setCodingEngine,
          reviewEngine: setReviewEngine,
          codingModel: setCodingModel,
          reviewModel: setReviewModel,
        }}
        goalRef={goalRef}
        refusal={refusal}
        invalid={invalid}
      />
      <label class="auto-task-check">
        <input type="checkbox" checked={autoCommit} onChange={(e) => setAutoCommit(e.currentTarget.checked)} />
        通过验收与评审后提交到任务分支（否则停在待查看）
      </label>
      <section class="auto-task-flags" aria-label="危险项">
        {screening.state === 'loading' && (
          <p class="muted" role="status">
            正在检查危险项…
          </p>
        )}
        {screening.state === 'failed' && <ErrorAlert>无法检查危险项：{screening.error}</ErrorAlert>}
        {screening.state === 'ready' && flags.length === 0 && <p class="muted">没有需要确认的危险项。</p>}
        {flags.length > 0 && <FlagChecklist flags={flags} acked={acked} onChange={setAcked} />}
      </section>
      <Button type="submit" disabled={starting || !allAcked}>
        {starting ? '正在启动…' : '启动'}
      </Button>
      {refusal(null)}
      {started && <StartedTask key={started.id} task={started} onShowTask={onShowTask} />}
    </form>
  );
}

// The started task as it stands now: it follows the task's own events and runs, not the start's
// answer, and says what comes next once the task stops.
function StartedTask({ task: first, onShowTask }: { task: Task; onShowTask: (id: string) => void }) {
  const { tasks } = useTaskList(first.projectPath);
  const task = tasks?.find((t) => t.id === first.id) ?? first;
  const showTask = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => showTask.current?.focus(), []);
  const step = nextStep(task);
  return (
    <div class="auto-task-started" data-stage={task.stage}>
      <p class="auto-task-answer" role="status">
        {isActiveStage(task.stage) ? `任务已启动（${stageLabel(task.stage)}）` : `任务${stageLabel(task.stage)}`}：{task.detail}
        <Button controlRef={showTask} onClick={() => onShowTask(task.id)}>
          在任务中心查看
        </Button>
      </p>
      {step && <NextStep text={step} worktree={task.worktree} />}
    </div>
  );
}
