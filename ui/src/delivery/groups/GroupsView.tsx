import { Hash } from '../../lib/Hash';
import { explainError } from '../../lib/errorText';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge';
import { CommandsEditor } from '../../lib/CommandsEditor';
import { ErrorAlert } from '../../lib/ErrorAlert';
import { InViewAlert } from '../../lib/InView';
import { forgetKept, isBoolean, isRecord, isString, isStringMatrix, useKeptState } from '../../lib/kept';
import { useAction } from '../../lib/useAction';
import { NextStep } from '../NextStep';
import type { DeliveryRequest, Engine, Task } from '../api';
import { ENGINE_LABELS, isActiveStage, stageLabel } from '../tasks';
import { useDeliveryList } from '../useDeliveryList';
import {
  deliveryGroupControl,
  deliveryGroupList,
  deliveryGroupPreview,
  deliveryGroupStart,
  type DeliveryGroup,
  type GroupAction,
  type GroupAttempt,
  type GroupNode,
  type GroupPreview,
} from './api';
import { NODE_HEIGHT, NODE_WIDTH, layoutGroup } from './layout';
import type { GroupDraftReply } from './draft';
import { GroupDraftTool } from './GroupDraftTool';
import { Button, EmptyState, Select, TextArea } from '../../lib/controls';
import './groups.css';

const MIN_NODES = 2;
const MAX_NODES = 8;

const GROUP_STATES: Record<string, string> = {
  running: '运行中',
  attention: '需要处理',
  paused: '已暂停',
  canceled: '已取消',
  ready: '全部通过，待集成验证',
  integrated: '集成验收通过',
};
const groupStateLabel = (stage: string) => GROUP_STATES[stage] ?? stage;
const finished = (stage: string) => stage === 'ready' || stage === 'integrated' || stage === 'canceled';
const failedStage = (stage: string) => stage === 'paused' || stage === 'canceled' || stage === 'interrupted';

const firstLine = (text: string) => text.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';
const lines = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
// A command's blank trailing fields are not arguments; a command left empty is none.
const argvs = (commands: string[][]) =>
  commands
    .map((argv) => {
      const out = [...argv];
      while (out.length > 0 && out[out.length - 1] === '') out.pop();
      return out;
    })
    .filter((argv) => argv.length > 0);

const current = (node: GroupNode): GroupAttempt => node.attempts[node.attempts.length - 1];

// What the user does next with a finished group, and the worktree that holds its result.
function groupNextStep(group: DeliveryGroup): { text: string; worktree: string | null } | null {
  if (group.stage === 'integrated') {
    const integration = group.nodes.find((n) => n.integration);
    return {
      text: '下一步：组合改动已在集成 worktree 中通过验收，尚未提交。在该 worktree 中提交后，到 Worktree 面板用「合并并移除」合回主分支。',
      worktree: integration ? current(integration).worktree : null,
    };
  }
  if (group.stage === 'ready') {
    return {
      text: '下一步：各任务都已通过，改动未提交，分别留在各自的任务 worktree 中。打开任务查看改动，提交后到 Worktree 面板用「合并并移除」逐个合回主分支。',
      worktree: null,
    };
  }
  const stopped: Record<string, string> = {
    paused: '下一步：任务组已暂停；点「恢复」继续派发，或打开任务组处理停下的任务。',
    attention: '下一步：有任务停下了：打开任务组，选中停下的任务查看原因，确认旧进程已结束后点「重试此任务」。',
    canceled: '下一步：任务组已取消；各任务的 worktree 仍在，可在 Worktree 面板中查看或移除。',
  };
  return group.stage in stopped ? { text: stopped[group.stage], worktree: null } : null;
}
const HANDING_OFF = '正在核对并交接前置任务改动';
// A queued node whose run is merging its predecessors' changes says so instead of "排队中".
const nodeStageLabel = (task: Task) => (task.stage === 'queued' && task.detail === HANDING_OFF ? '正在交接' : stageLabel(task.stage));

// The task centre's "任务组" view: the project's groups with their state, each opened as its
// graph, and the form that builds, previews and starts a new one.
export function GroupsView({ project }: { project: string }) {
  // Group notices, dispatches and the stages of node tasks all arrive as `delivery-changed`.
  const { items: groups, loadError, reload } = useDeliveryList(
    () => deliveryGroupList(project),
    project,
    (list) => list.some((g) => g.nodes.some((n) => isActiveStage(current(n).stage))),
  );
  const [opened, setOpened] = useState<string | null>(null);
  // The form being filled in is kept across a reload of the page, as it was left.
  const keep = `quelt.groupForm:${project}`;
  const [creating, setCreating] = useKeptState(`${keep}.open`, false, isBoolean);
  const closeForm = () => {
    GROUP_FORM_FIELDS.forEach((field) => forgetKept(`${keep}.${field}`));
    setCreating(false);
  };
  const newButton = useRef<HTMLButtonElement>(null);

  useLayoutEffect(() => {
    if (!creating) newButton.current?.focus();
  }, [creating]);

  return (
    <section class="groups-view" aria-label="任务组">
      <header class="groups-head">
        <h2>任务组</h2>
        <Button class="groups-refresh" onClick={reload}>
          刷新
        </Button>
        {!creating && (
          <Button controlRef={newButton} onClick={() => setCreating(true)}>
            新建任务组
          </Button>
        )}
      </header>
      {creating && (
        <GroupForm
          project={project}
          keep={keep}
          onClose={closeForm}
          onStarted={(id) => {
            closeForm();
            setOpened(id);
            reload();
          }}
        />
      )}
      {loadError && <ErrorAlert>无法读取任务组：{loadError}</ErrorAlert>}
      {groups === null && !loadError && (
        <p class="muted" role="status">
          正在读取任务组…
        </p>
      )}
      {groups !== null && groups.length === 0 && <EmptyState title="此项目还没有任务组。" />}
      {groups !== null && groups.length > 0 && (
        <ul class="group-list" aria-label="任务组列表">
          {groups.map((group) => (
            <GroupItem
              key={group.id}
              group={group}
              open={opened === group.id}
              onToggle={() => setOpened(opened === group.id ? null : group.id)}
              onChanged={reload}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

interface NodeDraft {
  goal: string;
  scope: string;
  commands: string[][];
  acceptance: string;
  codingEngine: Engine;
  reviewEngine: Engine;
  dependencies: number[];
}

const emptyNode = (): NodeDraft => ({
  goal: '',
  scope: '',
  commands: [['']],
  acceptance: '',
  codingEngine: 'agy',
  reviewEngine: 'agy',
  dependencies: [],
});

const nodeRequest = (n: NodeDraft): DeliveryRequest => ({
  goal: n.goal,
  scope: lines(n.scope),
  commands: argvs(n.commands),
  autoCommit: false,
  codingModel: null,
  reviewModel: null,
  codingFallbackModel: null,
  reviewFallbackModel: null,
  codingEngine: n.codingEngine,
  reviewEngine: n.reviewEngine,
  acceptance: lines(n.acceptance),
});

// Dependencies of removed nodes go, later positions move up by one.
const withoutNode = (nodes: NodeDraft[], removed: number) =>
  nodes
    .filter((_, i) => i !== removed)
    .map((n) => ({ ...n, dependencies: n.dependencies.filter((d) => d !== removed).map((d) => (d > removed ? d - 1 : d)) }));

const GROUP_FORM_FIELDS = ['goal', 'nodes', 'integration', 'draftBase'] as const;

const isNodeDrafts = (v: unknown): v is NodeDraft[] =>
  Array.isArray(v) &&
  v.length >= MIN_NODES &&
  v.length <= MAX_NODES &&
  v.every(
    (n) =>
      isRecord(n) &&
      typeof n.goal === 'string' &&
      typeof n.scope === 'string' &&
      typeof n.acceptance === 'string' &&
      isStringMatrix(n.commands) &&
      typeof n.codingEngine === 'string' &&
      n.codingEngine in ENGINE_LABELS &&
      typeof n.reviewEngine === 'string' &&
      n.reviewEngine in ENGINE_LABELS &&
      Array.isArray(n.dependencies) &&
      n.dependencies.every((d) => Number.isInteger(d) && d >= 0 && d < v.length),
  );

function GroupForm({
  project,
  keep,
  onClose,
  onStarted,
}: {
  project: string;
  keep: string;
  onClose: () => void;
  onStarted: (id: string) => void;
}) {
  const [goal, setGoal] = useKeptState(`${keep}.goal`, '', isString);
  const [nodes, setNodes] = useKeptState<NodeDraft[]>(`${keep}.nodes`, [emptyNode(), emptyNode()], isNodeDrafts);
  const [integration, setIntegration] = useKeptState<string[][]>(`${keep}.integration`, [], isStringMatrix);
  const { busy: checking, error, setError, run } = useAction();
  const [preview, setPreview] = useState<GroupPreview | null>(null);
  const [draftBase, setDraftBase] = useKeptState<string | null>(`${keep}.draftBase`, null, (v): v is string | null => v === null || typeof v === 'string');
  const goalRef = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => goalRef.current?.focus(), []);

  // Any edit makes the checked preview and the check's refusal stale: the user previews again.
  const edit = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    setPreview(null);
    setError(null);
  };
  // A draft with nodes replaces the editors' nodes; one with questions only leaves them as they are.
  const applyDraft = (reply: GroupDraftReply) => {
    if (reply.nodes.length > 0) {
      setNodes(
        reply.nodes.map((n) => ({
          ...emptyNode(),
          goal: n.goal,
          scope: n.scope.join('\n'),
          commands: n.commands.length > 0 ? n.commands : [['']],
          acceptance: n.acceptance.join('\n'),
          dependencies: [...n.dependencies].sort((a, b) => a - b),
        })),
      );
      setIntegration(reply.integrationCommands);
    }
    setDraftBase(reply.base);
    setPreview(null);
    setError(null);
  };
  const setNode = (i: number, patch: Partial<NodeDraft>) =>
    edit(setNodes)(nodes.map((n, j) => (j === i ? { ...n, ...patch } : n)));

  const check = () =>
    run(async () => {
      const integrationCommands = argvs(integration);
      setPreview(
        await deliveryGroupPreview({
          projectPath: project,
          sourcePath: project,
          goal,
          requests: nodes.map(nodeRequest),
          dependencies: nodes.map((n) => n.dependencies),
          integrationCommands: integrationCommands.length > 0 ? integrationCommands : null,
          ...(draftBase ? { draftBase } : {}),
        }),
      );
    });

  return (
    <form
      class="group-form"
      aria-label="新建任务组"
      aria-busy={checking}
      onSubmit={(e) => {
        e.preventDefault();
        void check();
      }}
    >
      <label>
        任务组目标
        <TextArea controlRef={goalRef} rows={2} value={goal} onInput={(e) => edit(setGoal)(e.currentTarget.value)} />
      </label>
      <div class="group-form-tools">
        <GroupDraftTool project={project} goal={goal} onDraft={applyDraft} />
      </div>
      <ol class="group-form-nodes">
        {nodes.map((node, i) => (
          <li key={i} class="group-form-node" aria-label={`任务 ${i + 1}`}>
            <div class="group-form-node-head">
              <strong>任务 {i + 1}</strong>
              {nodes.length > MIN_NODES && (
                <Button onClick={() => edit(setNodes)(withoutNode(nodes, i))}>
                  删除任务 {i + 1}
                </Button>
              )}
            </div>
            <label>
              任务目标
              <TextArea rows={2} value={node.goal} onInput={(e) => setNode(i, { goal: e.currentTarget.value })} />
            </label>
            <label>
              允许修改的路径（每行一个，项目内相对路径）
              <TextArea rows={2} value={node.scope} spellcheck={false} onInput={(e) => setNode(i, { scope: e.currentTarget.value })} />
            </label>
            <CommandsEditor commands={node.commands} onChange={(commands) => setNode(i, { commands })} />
            <label>
              验收标准（每行一条）
              <TextArea rows={2} value={node.acceptance} onInput={(e) => setNode(i, { acceptance: e.currentTarget.value })} />
            </label>
            <div class="group-form-engines">
              <label>
                实现引擎
                <Select value={node.codingEngine} onChange={(e) => setNode(i, { codingEngine: e.currentTarget.value as Engine })}>
                  {(Object.keys(ENGINE_LABELS) as Engine[]).map((k) => (
                    <option value={k}>{ENGINE_LABELS[k]}</option>
                  ))}
                </Select>
              </label>
              <label>
                评审引擎
                <Select value={node.reviewEngine} onChange={(e) => setNode(i, { reviewEngine: e.currentTarget.value as Engine })}>
                  {(Object.keys(ENGINE_LABELS) as Engine[]).map((k) => (
                    <option value={k}>{ENGINE_LABELS[k]}</option>
                  ))}
                </Select>
              </label>
            </div>
            {nodes.length > 1 && (
              <fieldset class="group-form-deps">
                <legend>前置任务</legend>
                {nodes.map((_, j) =>
                  j === i ? null : (
                    <label key={j} class="check">
                      <input
                        type="checkbox"
                        checked={node.dependencies.includes(j)}
                        onChange={(e) =>
                          setNode(i, {
                            dependencies: e.currentTarget.checked
                              ? [...node.dependencies, j].sort((a, b) => a - b)
                              : node.dependencies.filter((d) => d !== j),
                          })
                        }
                      />
                      任务 {j + 1}
                    </label>
                  ),
                )}
              </fieldset>
            )}
          </li>
        ))}
      </ol>
      {nodes.length < MAX_NODES && (
        <Button onClick={() => edit(setNodes)([...nodes, emptyNode()])}>
          添加任务
        </Button>
      )}
      <section class="group-form-integration" aria-label="集成验收">
        <h3>集成验收命令（在合并后的结果上运行；有前置任务时必填）</h3>
        {integration.length > 0 ? (
          <CommandsEditor commands={integration} onChange={edit(setIntegration)} />
        ) : (
          <Button onClick={() => edit(setIntegration)([['']])}>
            添加集成验收命令
          </Button>
        )}
      </section>
      <div class="group-form-actions">
        <Button type="submit" disabled={checking}>
          {checking ? '正在核对…' : '预览'}
        </Button>
        <Button onClick={onClose}>
          关闭
        </Button>
      </div>
      {checking && (
        <p class="muted" role="status">
          正在核对来源工作树、依赖关系与验收命令…
        </p>
      )}
      {error && <InViewAlert message={error} />}
      {preview && <PreviewPanel key={preview.token} preview={preview} onStarted={onStarted} />}
    </form>
  );
}

function PreviewPanel({ preview, onStarted }: { preview: GroupPreview; onStarted: (id: string) => void }) {
  const [acked, setAcked] = useState<Set<string>>(new Set());
  const [independent, setIndependent] = useState(false);
  const [baseline, setBaseline] = useState(false);
  const { busy: starting, error, run } = useAction();
  const panel = useRef<HTMLElement>(null);
  useEffect(() => panel.current?.querySelector<HTMLInputElement>('input')?.focus(), []);

  const allAcked = preview.flags.every((f) => acked.has(f.code));
  const start = () => run(async () => onStarted(await deliveryGroupStart(preview.token, [...acked], independent, baseline)));

  return (
    <section class="group-preview" aria-label="任务组预览" ref={panel} aria-busy={starting}>
      <p>
        来源基线 <Hash value={preview.base} kind="base" />
      </p>
      <h3>不会进入新工作树的本地改动</h3>
      {preview.excluded.length === 0 ? (
        <p class="muted">没有。</p>
      ) : (
        <ul class="group-preview-excluded">
          {preview.excluded.map((e) => (
            <li key={e}>
              <code>{e}</code>
            </li>
          ))}
        </ul>
      )}
      {preview.flags.length > 0 && (
        <fieldset class="group-preview-flags">
          <legend>危险项（逐项确认）</legend>
          {preview.flags.map((f) => (
            <label key={f.code} class="check">
              <input
                type="checkbox"
                checked={acked.has(f.code)}
                onChange={(e) => {
                  const next = new Set(acked);
                  if (e.currentTarget.checked) next.add(f.code);
                  else next.delete(f.code);
                  setAcked(next);
                }}
              />
              {f.message}
            </label>
          ))}
        </fieldset>
      )}
      <label class="check">
        <input type="checkbox" checked={independent} onChange={(e) => setIndependent(e.currentTarget.checked)} />
        已核对依赖关系，没有依赖关系的任务可以各自独立运行
      </label>
      <label class="check">
        <input type="checkbox" checked={baseline} onChange={(e) => setBaseline(e.currentTarget.checked)} />
        已核对来源工作树与基线，只使用已提交的内容
      </label>
      <Button disabled={starting || !independent || !baseline || !allAcked} onClick={() => void start()}>
        {starting ? '正在启动…' : '启动任务组'}
      </Button>
      {error && <InViewAlert message={error} />}
    </section>
  );
}

function GroupItem({
  group,
  open,
  onToggle,
  onChanged,
}: {
  group: DeliveryGroup;
  open: boolean;
  onToggle: () => void;
  onChanged: () => void;
}) {
  const [busy, setBusy] = useState<GroupAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<number | null>(null);

  const act = async (action: GroupAction, taskId?: string, confirmedStopped?: boolean) => {
    setBusy(action);
    setError(null);
    try {
      await deliveryGroupControl(group.id, action, taskId, confirmedStopped);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      onChanged();
    }
  };

  const bodyId = `group-body-${group.id}`;
  const done = finished(group.stage);
  const step = groupNextStep(group);
  return (
    <li class="group-item" data-group-id={group.id} data-stage={group.stage} aria-busy={busy !== null}>
      <div class="group-row">
        <button type="button" class="group-toggle" aria-expanded={open} aria-controls={bodyId} onClick={onToggle}>
          {firstLine(group.goal) || '任务组'}
        </button>
        <span class={`group-state group-state-${group.stage}`}>{groupStateLabel(group.stage)}</span>
        {!done && group.stage !== 'paused' && (
          <Button disabled={busy !== null} onClick={() => void act('pause')}>
            {busy === 'pause' ? '正在暂停…' : '暂停'}
          </Button>
        )}
        {group.stage === 'paused' && (
          <Button disabled={busy !== null} onClick={() => void act('resume')}>
            {busy === 'resume' ? '正在恢复…' : '恢复'}
          </Button>
        )}
        {!done && (
          <Button disabled={busy !== null} onClick={() => void act('cancel')}>
            {busy === 'cancel' ? '正在取消…' : '取消任务组'}
          </Button>
        )}
      </div>
      {step && <NextStep text={step.text} worktree={step.worktree} />}
      {error && <InViewAlert message={error} />}
      {open && (
        <div class="group-body" id={bodyId} role="region" aria-label="任务组详情">
          <GroupGraph group={group} selected={selected} onSelect={(i) => setSelected(selected === i ? null : i)} />
          {selected !== null && selected < group.nodes.length && (
            <NodeAttempts
              key={`${selected}:${current(group.nodes[selected]).id}`}
              position={selected}
              node={group.nodes[selected]}
              groupDone={done}
              busy={busy !== null}
              onRetry={(taskId) => act('retry', taskId, true)}
            />
          )}
          <p class="muted group-ids">
            任务组 <code>{group.id}</code> · 基线 <Hash value={group.base} kind="base" />
          </p>
        </div>
      )}
    </li>
  );
}

function GroupGraph({ group, selected, onSelect }: { group: DeliveryGroup; selected: number | null; onSelect: (i: number) => void }) {
  const layout = layoutGroup(group.nodes);
  const at = (i: number) => layout.nodes[i];
  return (
    <svg class="group-graph" role="group" aria-label="任务依赖图" width={layout.width} height={layout.height} viewBox={`0 0 ${layout.width} ${layout.height}`}>
      <defs>
        <marker id={`arrow-${group.id}`} viewBox="0 0 8 8" refX="8" refY="4" markerWidth="8" markerHeight="8" orient="auto">
          <path d="M0,0 L8,4 L0,8 z" class="group-graph-arrow" />
        </marker>
      </defs>
      {layout.edges.map((e) => {
        const a = at(e.from);
        const b = at(e.to);
        const x1 = a.x + NODE_WIDTH;
        const y1 = a.y + NODE_HEIGHT / 2;
        const x2 = b.x;
        const y2 = b.y + NODE_HEIGHT / 2;
        const mid = (x1 + x2) / 2;
        return (
          <path
            key={`${e.from}-${e.to}`}
            class="group-graph-edge"
            d={`M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}`}
            marker-end={`url(#arrow-${group.id})`}
          />
        );
      })}
      {group.nodes.map((node, i) => {
        const p = at(i);
        const task = current(node);
        const name = node.integration ? '集成验收' : `任务 ${i + 1}`;
        return (
          <g
            key={i}
            class={`group-graph-node stage-${task.stage}${selected === i ? ' selected' : ''}`}
            data-position={i}
            data-stage={task.stage}
            transform={`translate(${p.x},${p.y})`}
            role="button"
            tabIndex={0}
            aria-pressed={selected === i}
            data-detail={task.detail}
            aria-label={`${name}：${nodeStageLabel(task)}`}
            onClick={() => onSelect(i)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                onSelect(i);
              }
            }}
          >
            <rect width={NODE_WIDTH} height={NODE_HEIGHT} rx="6" />
            <text x="8" y="18" class="group-graph-name">
              {name}
              {node.attempts.length > 1 ? ` · 第 ${node.attempts.length} 次` : ''}
            </text>
            <text x="8" y="36" class="group-graph-stage">
              {nodeStageLabel(task)}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

function NodeAttempts({
  position,
  node,
  groupDone,
  busy,
  onRetry,
}: {
  position: number;
  node: GroupNode;
  groupDone: boolean;
  busy: boolean;
  onRetry: (taskId: string) => void;
}) {
  const [confirmed, setConfirmed] = useState(false);
  const task = current(node);
  const retryable = !groupDone && failedStage(task.stage);
  const name = node.integration ? '集成验收' : `任务 ${position + 1}`;
  return (
    <section class="group-node-attempts" aria-label={`${name} 的尝试`}>
      <h3>
        {name}：{firstLine(node.request.goal)}
      </h3>
      <ol>
        {node.attempts.map((a, i) => (
          <li key={a.id} data-task-id={a.id} data-stage={a.stage}>
            <span>第 {i + 1} 次</span> <span class={`task-stage task-stage-${a.stage}`}>{stageLabel(a.stage)}</span>{' '}
            <span class="group-attempt-detail" title={a.detail}>
              {firstLine(a.detail)}
            </span>
            {a.lastError && <pre class="group-attempt-error">{explainError(a.lastError)}</pre>}
            {(a.input || a.verified) && (
              <dl class="group-attempt-proof">
                {a.input && (
                  <>
                    <dt>输入树</dt>
                    <dd>
                      <code title={a.input}>{a.input}</code>
                    </dd>
                  </>
                )}
                {a.verified && (
                  <>
                    <dt>已验证版本</dt>
                    <dd>
                      <code title={a.verified}>{a.verified}</code>
                    </dd>
                  </>
                )}
              </dl>
            )}
          </li>
        ))}
      </ol>
      {retryable && (
        <div class="group-retry">
          <label class="check">
            <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.currentTarget.checked)} />
            已确认旧进程已结束
          </label>
          <Button disabled={busy || !confirmed} onClick={() => onRetry(task.id)}>
            重试此任务
          </Button>
        </div>
      )}
    </section>
  );
}
