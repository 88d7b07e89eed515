import { formatPercent } from '../lib/format';
import { tierLabel, useQuota } from './quota';
import './status.css';

// The account's quota in the status bar: each window's share used, or why there is none.
export function QuotaStatus() {
  const quota = useQuota();
  if (!quota) return null;
  if (quota.status !== 'ok') return <span class="status-quota">{quota.message ?? ''}</span>;
  return (
    <span class="status-quota">
      {quota.subscription?.plan && <span class="quota-plan">{quota.subscription.plan}</span>}
      {quota.tiers.map((t) => (
        <span key={t.name} class="quota-tier" title={t.resetsAt ?? undefined}>
          {tierLabel(t.name)} {t.utilization === null ? '—' : formatPercent(t.utilization)}
        </span>
      ))}
    </span>
  );
}
