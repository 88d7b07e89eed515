import { useCallback, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime } from '../lib/format';
import { useAction } from '../lib/useAction';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useCurrentProject } from '../state/project';
import {
  evolutionAnalyze,
  evolutionApplyProposal,
  evolutionDismissProposal,
  evolutionL2Evaluate,
  evolutionL2Promote,
  evolutionOverview,
  evolutionRollbackVersion,
} from './api';
import type { AssetVersion, EvolutionOverview, L2EvalResult, Proposal } from './api';
import './evolution.css';
import { Button, EmptyState, InlineConfirm, Input, PageHeading, TextArea } from '../lib/controls';

const LEARNED_RULES = '.quelt/rules/rsi-learned.md';
const DEFAULT_BUDGET = 16;

const SOURCE_LABELS: Record<string, string> = {
  snapshot: '自动快照',
  rollback: '回滚',
  l2_apply: 'L2 晋级',
  rsi_apply: 'L1 生效',
};

const PROPOSAL_STATUS: Record<Proposal['status'], string> = {
  pending: '待审阅',
  applied: '已生效',
  dismissed: '已忽略',
};

const oneDecimal = (pct: number) => `${pct.toFixed(1)}%`;
const signedDecimal = (pct: number) => `${pct > 0 ? '+' : ''}${pct.toFixed(1)}%`;

// How the current project's rules, skills and prompts evolve: outcomes of the reviewed work, L1
// proposals mined from repeated rejections, every recorded version with its rollback, and an L2
// evaluation of a candidate text before it is promoted.
const INTRO =
  '这里把审核收件箱中反复出现的退回意见沉淀为项目规则，新规则生效前可做 L2 对比评测，改坏了可回滚到任一版本；第一次使用时，先在审核收件箱退回几张卡片并写明意见，再点「运行 L1 聚类分析」。';

export function EvolutionPage() {
  const project = useCurrentProject();
  return (
    <div class="evolution-page">
      <PageHeading title="进化" />
      <p class="evolution-intro">
        {INTRO}
      </p>
      {project === null ? <EmptyState title="请先在左侧选择项目。" /> : <ProjectEvolution key={project} project={project} />}
    </div>
  );
}

function ProjectEvolution({ project }: { project: string }) {
  // Every change reloads the overview; the last one stays shown until the next arrives.
  const [generation, setGeneration] = useState(0);
  const overview = useAsyncLoad(() => evolutionOverview(project), [project, generation]);
  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  if (overview.state === 'loading') return <p class="muted">正在读取进化概览…</p>;
  if (overview.state === 'failed') return <ErrorAlert>读取进化概览失败：{overview.error}</ErrorAlert>;
  const o = overview.value;
  return (
    <>
      <Metrics overview={o} />
      {o.degradationAlert?.active && <AlertCard project={project} overview={o} onChanged={reload} />}
      <L1Section project={project} proposals={o.proposals} onChanged={reload} />
      <Versions project={project} versions={o.versions} onChanged={reload} />
      <section class="evolution-section" aria-label="L2 对比评测">
        <h2>L2 对比评测</h2>
        <p class="evolution-sidecar">{o.sidecar.detail}</p>
        <L2Form project={project} onPromoted={reload} />
      </section>
    </>
  );
}

function Metrics({ overview }: { overview: EvolutionOverview }) {
  const m = overview.metrics;
  return (
    <dl class="evolution-metrics" aria-label="指标">
      <div>
        <dt>最近轨迹</dt>
        <dd>{m.totalEpisodes}</dd>
      </div>
      <div>
        <dt>人工通过率</dt>
        <dd data-metric="pass-rate">{m.passRatePct === null ? '暂无数据' : oneDecimal(m.passRatePct)}</dd>
      </div>
      <div>
        <dt>退回</dt>
        <dd>{m.rejectedCount}</dd>
      </div>
      <div>
        <dt>失败</dt>
        <dd>{m.failedCount}</dd>
      </div>
    </dl>
  );
}

function AlertCard({ project, overview, onChanged }: { project: string; overview: EvolutionOverview; onChanged: () => void }) {
  const alert = overview.degradationAlert!;
  const rollback = useAction(onChanged);
  return (
    <section class="evolution-alert" role="region" aria-label="劣化告警">
      <h2>线上通过率劣化告警 · {alert.relPath}</h2>
      <p>{alert.reason}</p>
      <Button
        disabled={rollback.busy}
        onClick={() => rollback.run(() => evolutionRollbackVersion(project, alert.rollbackTargetId).then(() => {}))}
      >
        一键回滚至安全父版本
      </Button>
      {rollback.error && <ErrorAlert>{rollback.error}</ErrorAlert>}
    </section>
  );
}

function L1Section({ project, proposals, onChanged }: { project: string; proposals: Proposal[]; onChanged: () => void }) {
  const analyze = useAction(onChanged);
  const run = () =>
    analyze.run(async () => {
      const created = await evolutionAnalyze(project);
      return created > 0
        ? `已生成 ${created} 条新的进化候选，请审阅 Diff 后决定是否生效。`
        : '当前未达到聚类阈值（同类退回 >= 2 次或同类失败 >= 3 次），无新增候选。';
    });
  return (
    <section class="evolution-section" aria-label="L1 进化候选">
      <h2>L1 进化候选</h2>
      <Button disabled={analyze.busy} onClick={run}>
        {analyze.busy ? '正在分析…' : '运行 L1 聚类分析'}
      </Button>
      {analyze.outcome?.ok && <p class="evolution-note" role="status">{analyze.outcome.text}</p>}
      {analyze.error && <ErrorAlert>{analyze.error}</ErrorAlert>}
      {proposals.length === 0 ? (
        <EmptyState title="还没有进化候选。" />
      ) : (
        <ul class="evolution-list" aria-label="进化候选">
          {proposals.map((p) => (
            <ProposalView key={p.id} project={project} proposal={p} onChanged={onChanged} />
          ))}
        </ul>
      )}
    </section>
  );
}

function ProposalView({ project, proposal, onChanged }: { project: string; proposal: Proposal; onChanged: () => void }) {
  const act = useAction(onChanged);
  return (
    <li class={`evolution-item ${proposal.status}`} data-id={proposal.id}>
      <header>
        <h3>{proposal.title}</h3>
        <span class="evolution-status">{PROPOSAL_STATUS[proposal.status] ?? proposal.status}</span>
      </header>
      <p>{proposal.rootCause}</p>
      <p class="muted">目标资产：{proposal.targetAsset}</p>
      <p class="muted">证据：{proposal.evidenceIds.join(', ')}</p>
      <pre class="evolution-diff" aria-label="Diff">
        {proposal.diffPreview}
      </pre>
      {proposal.status === 'pending' && (
        <div class="evolution-actions">
          <Button
            disabled={act.busy}
            onClick={() => act.run(() => evolutionApplyProposal(project, proposal.id).then(() => {}))}
          >
            批准并生效
          </Button>
          <Button
            disabled={act.busy}
            onClick={() => act.run(() => evolutionDismissProposal(project, proposal.id).then(() => {}))}
          >
            忽略
          </Button>
        </div>
      )}
      {act.error && <ErrorAlert>{act.error}</ErrorAlert>}
    </li>
  );
}

function Versions({ project, versions, onChanged }: { project: string; versions: AssetVersion[]; onChanged: () => void }) {
  return (
    <section class="evolution-section" aria-label="资产版本">
      <h2>资产版本</h2>
      {versions.length === 0 ? (
        <EmptyState title="还没有记录的资产版本。" />
      ) : (
        <ul class="evolution-list" aria-label="版本">
          {versions.map((v) => (
            <VersionView key={v.versionId} project={project} version={v} onChanged={onChanged} />
          ))}
        </ul>
      )}
    </section>
  );
}

function VersionView({ project, version, onChanged }: { project: string; version: AssetVersion; onChanged: () => void }) {
  const [confirming, setConfirming] = useState(false);
  const rollback = useAction(onChanged);
  return (
    <li class="evolution-item" data-id={version.versionId}>
      <header>
        <h3>{version.relPath}</h3>
        <span class="evolution-status">{SOURCE_LABELS[version.source] ?? version.source}</span>
      </header>
      <p>{version.note}</p>
      <p class="muted">
        {formatDateTime(version.createdAt * 1000)} · {version.versionId.slice(0, 12)}
      </p>
      <div class="evolution-actions">
        {!confirming ? (
          <Button disabled={rollback.busy} onClick={() => setConfirming(true)}>
            回滚到此版本…
          </Button>
        ) : (
          // Asked for by its own button, so the keyboard starts on the step; Escape cancels.
          <InlineConfirm
            question={`确认把 ${version.relPath} 恢复为此版本？当前内容会先自动备份。`}
            confirmLabel="确认回滚"
            focusConfirm
            busy={rollback.busy}
            onConfirm={() =>
              rollback.run(async () => {
                await evolutionRollbackVersion(project, version.versionId);
                setConfirming(false);
              })
            }
            onCancel={() => setConfirming(false)}
          />
        )}
      </div>
      {rollback.error && <ErrorAlert>{rollback.error}</ErrorAlert>}
    </li>
  );
}

function L2Form({ project, onPromoted }: { project: string; onPromoted: () => void }) {
  const [target, setTarget] = useState(LEARNED_RULES);
  const [candidate, setCandidate] = useState('');
  const [budget, setBudget] = useState(String(DEFAULT_BUDGET));
  const [result, setResult] = useState<L2EvalResult | null>(null);
  const evaluate = useAction();
  const promote = useAction(onPromoted);

  const submit = (e: Event) => {
    e.preventDefault();
    const maxMetricCalls = Number(budget);
    // Checked here, not by the browser, whose message is English; an old result would mislead.
    if (budget.trim() === '' || !Number.isInteger(maxMetricCalls) || maxMetricCalls < 1 || maxMetricCalls > 60) {
      setResult(null);
      evaluate.setError('评估预算须为 1 到 60 之间的整数');
      return;
    }
    setResult(null);
    void evaluate.run(async () => {
      setResult(await evolutionL2Evaluate(project, target, candidate, maxMetricCalls));
    });
  };
  const promoteResult = (r: L2EvalResult) =>
    promote.run(async () => {
      const version = await evolutionL2Promote(project, r.targetAsset, r.proposedContent, '');
      setResult(null);
      return `已晋级为新版本 ${version.versionId.slice(0, 12)}`;
    });

  return (
    <form class="evolution-l2" onSubmit={submit} aria-busy={evaluate.busy} noValidate>
      <label>
        目标资产
        <Input value={target} onInput={(e) => setTarget(e.currentTarget.value)} />
      </label>
      <label>
        候选内容
        <TextArea rows={8} value={candidate} onInput={(e) => setCandidate(e.currentTarget.value)} />
      </label>
      <label>
        评估预算
        <Input type="number" min={1} max={60} value={budget} onInput={(e) => setBudget(e.currentTarget.value)} />
      </label>
      <div class="evolution-actions">
        <Button type="submit" disabled={evaluate.busy}>
          {evaluate.busy ? '正在评测…' : '开始 L2 评测'}
        </Button>
      </div>
      {evaluate.error && <ErrorAlert>{evaluate.error}</ErrorAlert>}
      {promote.outcome?.ok && <p class="evolution-note" role="status">{promote.outcome.text}</p>}
      {result && (
        <div class="evolution-result" aria-label="评测结果">
          <p>
            得分 {oneDecimal(result.oldScorePct)} → {oneDecimal(result.newScorePct)}（{signedDecimal(result.scoreDeltaPct)}） · 引擎{' '}
            {result.engineUsed} · 评估 {result.metricCallsUsed}/{result.budgetLimit}
          </p>
          <p class={result.passedPromotionGate ? 'evolution-gate passed' : 'evolution-gate'}>{result.gateReason}</p>
          <table class="evolution-cases">
            <thead>
              <tr>
                <th>样例</th>
                <th>当前</th>
                <th>候选</th>
                <th>结论</th>
              </tr>
            </thead>
            <tbody>
              {result.caseDiffs.map((c) => (
                <tr key={c.id}>
                  <td>{c.title}</td>
                  <td>{c.oldPassed ? '通过' : '未通过'}</td>
                  <td>{c.newPassed ? '通过' : '未通过'}</td>
                  <td>{c.note}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <pre class="evolution-diff" aria-label="Diff">
            {result.diffPreview}
          </pre>
          {result.passedPromotionGate && (
            <Button disabled={promote.busy} onClick={() => promoteResult(result)}>
              晋级为新版本
            </Button>
          )}
          {promote.error && <ErrorAlert>{promote.error}</ErrorAlert>}
        </div>
      )}
    </form>
  );
}
