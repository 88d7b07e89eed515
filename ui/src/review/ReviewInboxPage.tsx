import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { DELIVERY_CHANGED } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { Tabs } from '../lib/Tabs';
import { baseName } from '../lib/path';
import { isRecord, readKept, writeKept } from '../lib/kept';
import { useAction } from '../lib/useAction';
import { useReloadOn } from '../lib/useReloadOn';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useConfig } from '../state/config';
import { showSetting } from '../state/page';
import { selectProject, useCurrentProject } from '../state/project';
import type { Task } from '../delivery/api';
import { FlagChecklist } from '../delivery/FlagChecklist';
import { openInTaskCentre, stageLabel } from '../delivery/tasks';
import { inboxTasks, reviewDecide, reviewList, reviewRevisionPlan, reviewRevisionStart, reviewSummarize } from './api';
import type { ReviewCard } from './api';
import { Button, EmptyState, PageHeading, TextArea } from '../lib/controls';
import './review.css';

const STATUS_LABELS: Record<ReviewCard['status'], string> = {
  pending: '待审核',
  approved: '已通过',
  rejected: '已退回',
};

const GROUP_STATES: Record<string, string> = {
  ready: '全部就绪',
  integrated: '已集成',
  running: '运行中',
  attention: '需要处理',
  canceled: '已取消',
  paused: '已暂停',
};

// The user's judgement of finished work: the current project's review cards, and the background
// tasks and groups of every project.
export function ReviewInboxPage() {
  const [tab, setTab] = useState<'cards' | 'tasks'>('cards');
  const project = useCurrentProject();
  return (
    <div class="review-page">
      <PageHeading title="审核收件箱" />
      <Tabs
        tabs={[
          ['cards', '审核卡'],
          ['tasks', '后台任务'],
        ]}
        selected={tab}
        onSelect={setTab}
      />
      {tab === 'cards' &&
        (project === null ? <p class="muted">请先在左侧选择项目。</p> : <Cards key={project} project={project} />)}
      {tab === 'tasks' && <BackgroundTasks />}
    </div>
  );
}

function Cards({ project }: { project: string }) {
  const [version, setVersion] = useState(0);
  const reload = () => setVersion((n) => n + 1);
  const cards = useAsyncLoad(() => reviewList(project), [project, version]);
  // A task that ends writes its card.
  useReloadOn(DELIVERY_CHANGED, reload);

  if (cards.state === 'loading') return <p class="muted">正在读取审核卡…</p>;
  if (cards.state === 'failed') return <ErrorAlert>读取审核卡失败：{cards.error}</ErrorAlert>;
  if (cards.value.length === 0) return <EmptyState title="这个项目还没有审核卡。后台任务结束或给会话留下反馈后，卡片会出现在这里。" />;
  return (
    <ul class="review-cards" aria-label="审核卡">
      {cards.value.map((card) => (
        <CardView key={card.id} project={project} card={card} onChanged={reload} />
      ))}
    </ul>
  );
}

// The gateway's refusal when it is switched off, as review_summarize words it.
const GATEWAY_DISABLED = '未启用 Wrenko';
const openGatewaySwitch = () => showSetting('setting-wrenko-enabled');

// A delivery card's evidence names its task and stage by their codes ("任务 <id>", "阶段 paused"):
// the stage is shown in words and the task with the way to it.
function EvidenceLine({ line }: { line: string }) {
  const stage = /^阶段 ([a-z_]+)$/.exec(line);
  if (stage) return <li>阶段：{stageLabel(stage[1])}</li>;
  const task = /^任务 (\S+)$/.exec(line);
  if (task) {
    return (
      <li>
        任务 <code>{task[1]}</code>{' '}
        <Button class="link" onClick={() => openInTaskCentre(task[1])}>
          在任务中心查看
        </Button>
      </li>
    );
  }
  return <li>{line}</li>;
}

function GatewayOffHint() {
  return (
    <p class="muted review-gateway-off">
      生成摘要需要本地模型网关：在 设置 → Wrenko 本地模型网关 中打开「启用本地模型网关」。
      <Button class="link" onClick={openGatewaySwitch}>
        前往设置
      </Button>
    </p>
  );
}

const isReasons = (v: unknown): v is Record<string, string> => isRecord(v) && Object.values(v).every((r) => typeof r === 'string');

function CardView({ project, card, onChanged }: { project: string; card: ReviewCard; onChanged: () => void }) {
  // Open rejections and their half-written reasons survive a reload, one map per project.
  const keep = `quelt.review.rejecting:${project}`;
  const [rejecting, setRejecting] = useState(() => readKept(keep, isReasons)?.[card.id] !== undefined);
  const [reason, setReason] = useState(() => readKept(keep, isReasons)?.[card.id] ?? '');
  useEffect(() => {
    const kept = readKept(keep, isReasons) ?? {};
    if (rejecting ? kept[card.id] === reason : !(card.id in kept)) return;
    if (rejecting) kept[card.id] = reason;
    else delete kept[card.id];
    writeKept(keep, kept);
  }, [keep, card.id, rejecting, reason]);
  const [summary, setSummary] = useState<string | null>(null);
  const [planning, setPlanning] = useState(false);
  const decide = useAction(onChanged);
  const summarize = useAction();
  // Offered only when the gateway is on; the stored settings decide, as the command reads them.
  const gatewayOn = useConfig()?.settings.wrenko.enabled !== false;
  const reasonField = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    if (rejecting) reasonField.current?.focus();
  }, [rejecting]);

  // A blank reason is refused by the backend in its own words.
  const reject = () =>
    decide.run(async () => {
      await reviewDecide(project, card.id, 'rejected', reason);
      setRejecting(false);
    });
  const canRevise = card.status === 'rejected' && card.id.startsWith('rev-') && !card.revisionTask;

  return (
    <li class={`review-card ${card.status}`} data-id={card.id}>
      <header>
        <h2>{card.title}</h2>
        <span class={`review-status ${card.status}`}>{STATUS_LABELS[card.status] ?? card.status}</span>
      </header>
      <p>{card.summary}</p>
      <ul class="review-evidence" aria-label="证据">
        {card.evidence.map((line, i) => (
          <EvidenceLine key={i} line={line} />
        ))}
      </ul>
      {summary !== null && (
        <p class="review-summary" aria-label="摘要">
          摘要：{summary}
        </p>
      )}
      {card.revisionTask && (
        <p>
          修订任务：
          <Button class="link" onClick={() => openInTaskCentre(card.revisionTask!)}>
            在任务中心查看
          </Button>
        </p>
      )}
      <div class="review-actions">
        {card.status === 'pending' && !rejecting && (
          <>
            <Button disabled={decide.busy} onClick={() => decide.run(() => reviewDecide(project, card.id, 'approved', null).then(() => {}))}>
              通过
            </Button>
            <Button disabled={decide.busy} onClick={() => setRejecting(true)}>
              退回…
            </Button>
          </>
        )}
        {gatewayOn && (
          <Button
            disabled={summarize.busy}
            onClick={() => summarize.run(async () => setSummary(await reviewSummarize(project, card.id)))}
          >
            {summarize.busy ? '正在生成摘要（最长 12 秒）…' : '生成摘要'}
          </Button>
        )}
        {canRevise && !planning && (
          <Button onClick={() => setPlanning(true)}>
            发起修订…
          </Button>
        )}
      </div>
      {rejecting && (
        <div class="review-reject">
          <label>
            退回意见（必填）
            <TextArea controlRef={reasonField} value={reason} onInput={(e) => setReason(e.currentTarget.value)} rows={3} />
          </label>
          <div class="review-actions">
            <Button kind="danger" disabled={decide.busy} onClick={reject}>
              确认退回
            </Button>
            <Button disabled={decide.busy} onClick={() => setRejecting(false)}>
              取消
            </Button>
          </div>
        </div>
      )}
      {decide.error && <ErrorAlert>审核失败：{decide.error}</ErrorAlert>}
      {!gatewayOn && <GatewayOffHint />}
      {summarize.error && (
        <ErrorAlert>
          生成摘要失败：{summarize.error}
          {summarize.error === GATEWAY_DISABLED && (
            <Button class="link" onClick={openGatewaySwitch}>
              前往设置启用
            </Button>
          )}
        </ErrorAlert>
      )}
      {planning && <RevisionForm project={project} card={card} onClose={() => setPlanning(false)} onStarted={onChanged} />}
    </li>
  );
}

function RevisionForm({
  project,
  card,
  onClose,
  onStarted,
}: {
  project: string;
  card: ReviewCard;
  onClose: () => void;
  onStarted: () => void;
}) {
  const plan = useAsyncLoad(() => reviewRevisionPlan(project, card.id), [project, card.id]);
  const [acked, setAcked] = useState<Set<string>>(new Set());
  const [started, setStarted] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const start = useAction();

  if (plan.state === 'loading') return <p class="muted">正在核对修订计划…</p>;
  if (plan.state === 'failed') return <ErrorAlert>无法发起修订：{plan.error}</ErrorAlert>;
  const p = plan.value;
  const allAcked = p.flags.every((f) => acked.has(f.code));

  const begin = () =>
    start.run(async () => {
      try {
        setStarted(await reviewRevisionStart(project, card.id, p.token, [...acked]));
        onStarted();
      } catch (error) {
        // Recorded but not started: the task waits in the store for the next start's recovery.
        const cards = await reviewList(project).catch(() => []);
        if (cards.some((c) => c.id === card.id && c.revisionTask)) {
          setWaiting(true);
          onStarted();
        }
        throw error;
      }
    });

  return (
    <section class="revision-form" aria-label="修订计划">
      <h3>修订计划</h3>
      <dl>
        <dt>目标</dt>
        <dd>{p.goal}</dd>
        <dt>退回意见</dt>
        <dd>{p.reason}</dd>
        <dt>允许改动</dt>
        <dd>{p.scope.join('、')}</dd>
        <dt>验收命令</dt>
        <dd>
          {p.commands.map((c, i) => (
            <code key={i}>{c.join(' ')}</code>
          ))}
        </dd>
        <dt>验收条目</dt>
        <dd>{[...p.acceptance, `修订要求：${p.reason}`].join('；')}</dd>
        <dt>基线提交</dt>
        <dd>
          <code>{p.base.slice(0, 12)}</code>
        </dd>
        <dt>工作树</dt>
        <dd>{p.newWorktree ? '在新的工作树中基于已审核的提交修订' : '在原任务的工作树中继续修订'}</dd>
      </dl>
      {p.flags.length > 0 && (
        <FlagChecklist flags={p.flags} acked={acked} onChange={setAcked} label="需要逐项确认的危险项" class="flag-list" />
      )}
      {started ? (
        <p role="status">
          修订任务已启动。
          <Button class="link" onClick={() => openInTaskCentre(started)}>
            在任务中心查看
          </Button>
        </p>
      ) : (
        <div class="review-actions">
          <Button disabled={start.busy || !allAcked} onClick={begin}>
            {start.busy ? '正在启动…' : '启动修订'}
          </Button>
          <Button disabled={start.busy} onClick={onClose}>
            取消
          </Button>
        </div>
      )}
      {waiting && <p role="status">修订任务已记录，但未能立即开始；它将在应用下次启动时由恢复流程接续执行。</p>}
      {start.error && <ErrorAlert>启动修订失败：{start.error}</ErrorAlert>}
    </section>
  );
}

function BackgroundTasks() {
  const [version, setVersion] = useState(0);
  const tasks = useAsyncLoad(inboxTasks, [version]);
  useReloadOn(DELIVERY_CHANGED, () => setVersion((n) => n + 1));

  if (tasks.state === 'loading') return <p class="muted">正在读取后台任务…</p>;
  if (tasks.state === 'failed') return <ErrorAlert>读取后台任务失败：{tasks.error}</ErrorAlert>;
  if (tasks.value.length === 0) return <EmptyState title="没有后台任务。" />;
  const open = (task: Task) => {
    selectProject(task.projectPath);
    openInTaskCentre(task.id);
  };
  return (
    <table class="inbox-tasks" aria-label="后台任务">
      <thead>
        <tr>
          <th>项目</th>
          <th>目标</th>
          <th>状态</th>
        </tr>
      </thead>
      <tbody>
        {tasks.value.map((task) => {
          const group = task.id.startsWith('group:');
          return (
            <tr key={task.id} data-id={task.id}>
              <td title={task.projectPath}>{baseName(task.projectPath)}</td>
              <td>
                <Button class="link" onClick={() => open(task)}>
                  {group ? `任务组 · ${task.goal}` : task.goal.split('\n')[0]}
                </Button>
              </td>
              <td>{group ? (GROUP_STATES[task.stage] ?? task.stage) + (task.groupActive ? ' · 执行中' : '') : stageLabel(task.stage)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
