import { useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { Tabs } from '../lib/Tabs';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useConfig } from '../state/config';
import '../sessions/sessions.css';
import './usage.css';
import { usageStats, usageTrend, type UsageModelRow, type UsageTotals } from './api';
import { estimate, formatUsd, periodStarts, rowCost, trendPlan, type ChartBar, type Period } from './usage';
import { Button, EmptyState } from '../lib/controls';

const PERIODS: [Period, string][] = [
  ['day', '今日'],
  ['week', '本周'],
  ['month', '本月'],
];

const num = (n: number) => n.toLocaleString('en-US');
const rate = (r: number | null) => (r === null ? '—' : `${(r * 100).toFixed(1)}%`);

// Tokens and cost of the agy CLI for today, this week and this month, with a chart of the trend.
export function UsagePage() {
  const config = useConfig();
  const prices = config?.settings?.modelPrices ?? {};
  const [period, setPeriod] = useState<Period>('day');
  const [revision, setRevision] = useState(0);
  const stats = useAsyncLoad(() => {
    const starts = periodStarts(new Date());
    return usageStats(starts.day.getTime(), starts.week.getTime(), starts.month.getTime());
  }, [revision]);
  // Another period is another chart: the old bars go while the new ones load.
  const bars = useAsyncLoad(
    () => {
      const plan = trendPlan(period, new Date());
      return usageTrend(plan.todayStart.getTime(), plan.days).then(plan.fold);
    },
    [period, revision],
    { reset: true },
  );

  const totals: UsageTotals | null = stats.state === 'ready' ? stats.value[period] : null;
  const rows: UsageModelRow[] = stats.state === 'ready' ? stats.value[`${period}ByModel`] : [];
  const priced = estimate(rows, prices);

  return (
    <div class="usage-page">
      <header class="sessions-head">
        <h1 class="sessions-title">用量</h1>
        <Tabs tabs={PERIODS} selected={period} onSelect={setPeriod} />
        <Button onClick={() => setRevision((n) => n + 1)}>
          刷新
        </Button>
      </header>
      {stats.state === 'failed' && <ErrorAlert>{stats.error}</ErrorAlert>}
      {stats.state === 'loading' && <p class="muted">正在统计用量…</p>}
      {totals && (
        <dl class="usage-totals" aria-label="合计">
          <div>
            <dt>输入 tokens</dt>
            <dd data-key="inputTokens">{num(totals.inputTokens)}</dd>
          </div>
          <div>
            <dt>输出 tokens</dt>
            <dd data-key="outputTokens">{num(totals.outputTokens)}</dd>
          </div>
          <div>
            <dt>缓存读取</dt>
            <dd data-key="cacheReadTokens">{num(totals.cacheReadTokens)}</dd>
          </div>
          <div>
            <dt>缓存命中率</dt>
            <dd data-key="cacheHitRate">{rate(totals.cacheHitRate)}</dd>
          </div>
          <div>
            <dt>CLI 记录的费用</dt>
            <dd data-key="costUsd">{totals.costUsd === null ? '—' : formatUsd(totals.costUsd)}</dd>
          </div>
          <div>
            <dt>估算费用</dt>
            <dd data-key="estimate" title={priced.unpriced ? `${priced.unpriced} 个模型未定价，合计为下限` : undefined}>
              {priced.unpriced ? `≥ ${formatUsd(priced.total)}` : formatUsd(priced.total)}
            </dd>
          </div>
        </dl>
      )}
      {bars.state === 'ready' && <UsageChart bars={bars.value} />}
      {bars.state === 'failed' && <ErrorAlert>{bars.error}</ErrorAlert>}
      {stats.state === 'ready' && rows.length === 0 && <EmptyState title="此期间没有用量" />}
      {rows.length > 0 && (
        <table class="usage-models">
          <thead>
            <tr>
              <th>模型</th>
              <th>输入</th>
              <th>输出</th>
              <th>缓存读取</th>
              <th>缓存写入</th>
              <th>命中率</th>
              <th>估算费用</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const cost = rowCost(r, prices);
              return (
                <tr key={r.model} data-model={r.model}>
                  <td>{r.label}</td>
                  <td>{num(r.inputTokens)}</td>
                  <td>{num(r.outputTokens)}</td>
                  <td>{num(r.cacheReadTokens)}</td>
                  <td>{num(r.cacheCreationTokens)}</td>
                  <td>{rate(r.cacheHitRate)}</td>
                  <td class={cost === null ? 'muted' : undefined}>{cost === null ? '未定价' : formatUsd(cost)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

const WIDTH = 720;
const HEIGHT = 180;
const PAD = 24;

// Input plus output tokens per bar, scaled to the largest bar.
function UsageChart({ bars }: { bars: ChartBar[] }) {
  const top = Math.max(1, ...bars.map((b) => b.tokens));
  const slot = (WIDTH - PAD) / Math.max(1, bars.length);
  const plot = HEIGHT - PAD;
  return (
    <svg class="usage-chart" viewBox={`0 0 ${WIDTH} ${HEIGHT}`} role="img" aria-label="用量趋势">
      <line x1={PAD} y1={plot} x2={WIDTH} y2={plot} class="axis" />
      <text x={2} y={12} class="chart-label">
        {num(top)}
      </text>
      {bars.map((b, i) => {
        const h = (b.tokens / top) * (plot - 16);
        const x = PAD + i * slot + slot * 0.15;
        return (
          <g key={b.label} class="bar" data-label={b.label} data-tokens={b.tokens}>
            <title>{`${b.label}: ${num(b.tokens)} tokens`}</title>
            <rect x={x} y={plot - h} width={slot * 0.7} height={h} />
            <text x={x + slot * 0.35} y={HEIGHT - 8} text-anchor="middle" class="chart-label">
              {b.label}
            </text>
          </g>
        );
      })}
    </svg>
  );
}
