import { useEffect, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime, formatPercent } from '../lib/format';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { listModels } from '../models/api';
import { tierLabel, useQuota } from '../status/quota';
import '../sessions/sessions.css';
import './accounts.css';
import { updateQueue, type PauseReason, type QueueRecovery, type SwitchQueueItem } from './api';
import { offerSnapshot, reloadSnapshot, useSwitchSnapshot } from './snapshot';
import { BeginLoginSwitch, SwitchCard } from './SwitchCard';
import { VaultSection } from './VaultSection';
import { Button, EmptyState, Input, PageHeading } from '../lib/controls';
import { useAction } from '../lib/useAction';

const REASONS: Record<PauseReason, string> = {
  switching: '账号切换进行中，队列暂停',
  restart: '客户端重启，队列暂停待核对',
  canceled: '切换已取消，队列暂停待处理',
  new_session: '已交接到新会话，队列暂停',
};

// The login in force on this machine, the saved logins of the vault, the quota, the account's
// models, and the prompt queues an account switch has parked, each of which can still be edited here.
export function AccountsPage() {
  const snapshot = useSwitchSnapshot();
  const [loadError, setLoadError] = useState<string | null>(null);
  useEffect(() => {
    reloadSnapshot().catch((e) => setLoadError(String(e)));
  }, []);
  const quota = useQuota();
  const models = useAsyncLoad(() => listModels(), []);

  const host = snapshot?.hostAccount;
  const active = snapshot?.active;
  return (
    <div class="accounts-page">
      <PageHeading title="agy 账号">
        <Button onClick={() => reloadSnapshot().then(() => setLoadError(null), (e) => setLoadError(String(e)))}>
          刷新
        </Button>
      </PageHeading>
      {loadError && <ErrorAlert>{loadError}</ErrorAlert>}

      <section class="accounts-card" aria-label="当前登录">
        <h2>当前登录</h2>
        {!snapshot && <p class="muted">正在读取…</p>}
        {host && host.email === '' && <p class="muted account-email">尚未观察到本机 agy 登录</p>}
        {host && host.email !== '' && (
          <p class="account-email">
            <strong>{host.email}</strong>{' '}
            <span class={host.verifiedLive ? 'account-verified' : 'account-unverified'}>
              {host.verifiedLive ? '已实时核实' : '未核实（来自配额缓存）'}
            </span>
            {host.observedAtMs > 0 && (
              <span class="muted">
                {' '}
                · {host.source === 'cli_status' ? '官方命令' : host.source === 'statusline' ? `终端 ${host.tabId ?? ''} 状态栏` : '缓存'}
                {' '}于 {formatDateTime(host.observedAtMs)}
              </span>
            )}
          </p>
        )}
      </section>

      {active && <SwitchCard key={active.id} record={active} />}
      {snapshot && (!active || active.stage === 'completed' || active.stage === 'canceled') && <BeginLoginSwitch />}
      {snapshot && <VaultSection active={active ?? null} revision={snapshot.revision} />}

      <section class="accounts-card" aria-label="账号配额">
        <h2>配额</h2>
        {!quota && <p class="muted">正在读取…</p>}
        {quota && quota.status !== 'ok' && <p class="muted">{quota.message ?? ''}</p>}
        {quota && quota.status === 'ok' && (
          <>
            {quota.subscription?.plan && <p class="quota-plan-name">{quota.subscription.plan}</p>}
            <ul class="quota-bars">
              {quota.tiers.map((t) => (
                <li key={t.name}>
                  <span class="quota-name">{tierLabel(t.name)}</span>
                  <progress max={100} value={t.utilization ?? 0} aria-label={tierLabel(t.name)} />
                  <span class="quota-used">{t.utilization === null ? '—' : formatPercent(t.utilization)}</span>
                  {t.resetsAt && <span class="muted"> 重置于 {t.resetsAt}</span>}
                </li>
              ))}
            </ul>
          </>
        )}
      </section>

      <section class="accounts-card" aria-label="官方模型">
        <h2>官方模型</h2>
        {models.state === 'loading' && <p class="muted">正在读取模型列表…</p>}
        {models.state === 'failed' && <ErrorAlert>{models.error}</ErrorAlert>}
        {models.state === 'ready' && (
          <ul class="official-models">
            {models.value.filter((m) => m.group === 'native').map((m) => (
              <li key={m.id}>
                <code>{m.id}</code> {m.displayName}
              </li>
            ))}
            {models.value.every((m) => m.group !== 'native') && <li class="muted">没有列出模型</li>}
          </ul>
        )}
      </section>

      <section class="accounts-card" aria-label="暂存队列">
        <h2>暂存队列</h2>
        {snapshot && snapshot.recoveries.length === 0 && <EmptyState title="没有被切换暂存的待发队列" />}
        {snapshot?.recoveries.map((r) => <RecoveryQueue key={`${r.source.tabId}/${r.id}`} recovery={r} />)}
      </section>
    </div>
  );
}

// One parked queue: each prompt can be edited, removed or moved; every change goes to the
// backend at once, and a refusal is shown before the queue is read again.
function RecoveryQueue({ recovery }: { recovery: QueueRecovery }) {
  const items = recovery.source.queuedItems;
  const inFlight = recovery.source.inFlightItems ?? [];
  const { busy, error, run } = useAction();

  // A refused edit reads the queue again, so that the rows show what the tab holds.
  const send = (next: SwitchQueueItem[]) =>
    run(async () => {
      try {
        offerSnapshot(await updateQueue(recovery.source.tabId, recovery.id, next, inFlight));
      } catch (e) {
        await reloadSnapshot().catch(() => {});
        throw e;
      }
    });
  const move = (from: number, to: number) => {
    const next = items.slice();
    const [item] = next.splice(from, 1);
    next.splice(to, 0, item);
    send(next);
  };

  return (
    <div class="recovery" data-tab={recovery.source.tabId}>
      <h3>
        {recovery.source.title || recovery.source.sessionId || recovery.source.tabId}
        <span class="muted"> · 终端 {recovery.source.tabId}</span>
      </h3>
      <p class={recovery.pauseReason ? 'recovery-reason paused' : 'recovery-reason'}>
        {recovery.pauseReason ? REASONS[recovery.pauseReason] : '队列未暂停'}
        {recovery.targetAccount && <span class="muted"> · 目标账号 {recovery.targetAccount}</span>}
      </p>
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {recovery.source.inFlightText && <p class="muted">发送中：{recovery.source.inFlightText}</p>}
      {inFlight.length > 0 && <p class="muted">发送中的条目：{inFlight.join('、')}</p>}
      <ol class="recovery-items">
        {items.map((item, i) => (
          <QueueItemRow
            key={`${i}:${item.text}`}
            item={item}
            index={i}
            last={i === items.length - 1}
            busy={busy}
            onSave={(text) => send(items.map((it, j) => (j === i ? { ...it, text } : it)))}
            onRemove={() => send(items.filter((_, j) => j !== i))}
            onMove={(to) => move(i, to)}
          />
        ))}
      </ol>
      {items.length === 0 && <EmptyState title="队列为空" />}
    </div>
  );
}

function QueueItemRow(props: {
  item: SwitchQueueItem;
  index: number;
  last: boolean;
  busy: boolean;
  onSave: (text: string) => void;
  onRemove: () => void;
  onMove: (to: number) => void;
}) {
  const { item, index, last, busy } = props;
  const [draft, setDraft] = useState(item.text);
  const changed = draft !== item.text;
  return (
    <li class="recovery-item">
      <Input
        type="text"
        aria-label={`第 ${index + 1} 条`}
        value={draft}
        onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && changed && draft.trim() !== '') props.onSave(draft);
        }}
      />
      {item.sendAt !== undefined && <span class="muted">定时 {formatDateTime(item.sendAt)}</span>}
      <Button disabled={busy || !changed || draft.trim() === ''} onClick={() => props.onSave(draft)}>
        保存
      </Button>
      <Button disabled={busy || index === 0} aria-label="上移" onClick={() => props.onMove(index - 1)}>
        ↑
      </Button>
      <Button disabled={busy || last} aria-label="下移" onClick={() => props.onMove(index + 1)}>
        ↓
      </Button>
      <Button disabled={busy} onClick={props.onRemove}>
        移除
      </Button>
    </li>
  );
}
