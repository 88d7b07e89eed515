import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime, formatPercent } from '../lib/format';
import { tierLabel } from '../status/quota';
import {
  vaultClear,
  vaultList,
  vaultRemove,
  vaultResolveRecovery,
  vaultSaveCurrent,
  vaultSwitch,
  vaultUpdateMeta,
  type SwitchRecord,
  type VaultEntry,
  type VaultList,
} from './api';
import { offerSnapshot, reloadSnapshot } from './snapshot';
import { Button, EmptyState, InlineConfirm, Input, Select } from '../lib/controls';

type Mode = 'login_only' | 'handoff';

const NO_SECRET_SERVICE_HINT =
  '本机没有可用的系统钥匙串服务（Secret Service）。请安装并解锁 GNOME 钥匙串或其他兼容的密钥服务，然后重启客户端。';

// An ask before something that cannot be taken back; the confirming button takes the keyboard.
function Confirm(props: { text: string; yes: string; onYes: () => void; onNo: () => void }) {
  return (
    <InlineConfirm
      class="vault-confirm"
      role="alertdialog"
      label={props.yes}
      question={props.text}
      confirmLabel={props.yes}
      confirmKind="primary"
      focusConfirm
      onConfirm={props.onYes}
      onCancel={props.onNo}
    />
  );
}

interface Ask {
  text: string;
  yes: string;
  work: () => Promise<unknown>;
}

// "账号库": the saved logins with their notes, tags and last quota; saving the current login,
// editing, removing, clearing, switching to one, and the recovery warning a broken switch left.
// `active` is the switch record the page holds; the list is read again whenever it changes.
export function VaultSection({ active, revision }: { active: SwitchRecord | null; revision: number }) {
  const [list, setList] = useState<VaultList | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);

  const reload = () =>
    vaultList().then(
      (l) => setList(l),
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    void reload();
  }, [revision]);

  const run = (label: string, work: () => Promise<unknown>) => {
    setAsk(null);
    setBusy(label);
    setError(null);
    work()
      .then((answer) => {
        if (answer && typeof answer === 'object' && 'supported' in answer) setList(answer as VaultList);
      })
      .catch((e) => {
        setError(errorText(e));
        return reload();
      })
      .finally(() => setBusy(null));
  };

  const handoffWaits = !!active && active.mode === 'handoff' && active.stage !== 'completed' && active.stage !== 'canceled';
  const inFlight = !!active?.vaultSwitchInFlight;
  const disabled = busy !== null || inFlight;

  const switchTo = (email: string, mode: Mode) =>
    run('正在切换账号，请稍候…', () =>
      vaultSwitch(email, mode).then(
        (s) => offerSnapshot(s),
        // The card shows the outcome the record carries; the refusal is shown here.
        (e) => reloadSnapshot().catch(() => {}).then(() => Promise.reject(e)),
      ),
    );

  return (
    <section class="accounts-card vault" aria-label="账号库" aria-busy={busy !== null}>
      <h2>账号库</h2>
      {!list && !error && <p class="muted">正在读取…</p>}
      {list && !list.supported && (
        <div class="vault-unsupported">
          <p>当前平台暂不支持账号库</p>
          <p class="muted">{NO_SECRET_SERVICE_HINT}</p>
        </div>
      )}
      {list?.recovery && (
        <div class="vault-warning" role="alert" aria-label="凭据恢复告警">
          <p>{list.recovery}</p>
          <Button
            disabled={disabled}
            onClick={() =>
              setAsk({
                text: '请先在系统钥匙串中核对 agy 的登录凭据。确认后将删除切换备份与意图日志，此操作无法撤销。',
                yes: '确认已处理',
                work: () =>
                  vaultResolveRecovery().then((l) => {
                    void reloadSnapshot().catch(() => {});
                    return l;
                  }),
              })
            }
          >
            我已处理
          </Button>
        </div>
      )}
      {list?.supported && (
        <div class="vault-actions">
          <Button
            disabled={disabled}
            onClick={() =>
              setAsk({
                text: '将把 agy 当前登录的凭据保存到账号库（系统钥匙串），并以官方命令核验的邮箱命名。继续吗？',
                yes: '保存',
                work: vaultSaveCurrent,
              })
            }
          >
            保存当前登录
          </Button>
          {list.entries.length > 0 && (
            <Button
              disabled={disabled}
              onClick={() =>
                setAsk({ text: '将删除账号库中所有已保存的登录凭据，此操作无法撤销。继续吗？', yes: '清空', work: vaultClear })
              }
            >
              清空账号库
            </Button>
          )}
        </div>
      )}
      {ask && <Confirm text={ask.text} yes={ask.yes} onYes={() => run('正在处理…', ask.work)} onNo={() => setAsk(null)} />}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {(busy || inFlight) && (
        <p class="muted" role="status">
          {busy ?? '正在写入目标账号凭据并核验…'}
        </p>
      )}
      {list?.supported && list.entries.length === 0 && <EmptyState title="账号库中还没有保存的登录" />}
      {list?.supported && list.entries.length > 0 && (
        <ul class="vault-entries">
          {list.entries.map((e) => (
            <VaultRow
              key={e.email}
              entry={e}
              disabled={disabled}
              handoffWaits={handoffWaits}
              onSwitch={(mode) => switchTo(e.email, mode)}
              onSaveMeta={(note, tags) => run('正在保存…', () => vaultUpdateMeta(e.email, note, tags))}
              onRemove={() =>
                setAsk({
                  text: `将从账号库删除 ${e.email} 的登录凭据，此操作无法撤销。继续吗？`,
                  yes: '移除',
                  work: () => vaultRemove(e.email),
                })
              }
            />
          ))}
        </ul>
      )}
    </section>
  );
}

function VaultRow(props: {
  entry: VaultEntry;
  disabled: boolean;
  handoffWaits: boolean;
  onSwitch: (mode: Mode) => void;
  onSaveMeta: (note: string, tags: string[]) => void;
  onRemove: () => void;
}) {
  const { entry, disabled, handoffWaits } = props;
  const [editing, setEditing] = useState(false);
  const [note, setNote] = useState(entry.note);
  const [tags, setTags] = useState(entry.tags.join(', '));
  const [mode, setMode] = useState<Mode>(handoffWaits ? 'handoff' : 'login_only');
  const noteInput = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (editing) noteInput.current?.focus();
  }, [editing]);
  useEffect(() => setMode(handoffWaits ? 'handoff' : 'login_only'), [handoffWaits]);

  const save = () => {
    props.onSaveMeta(note, tags.split(/[,，]/));
    setEditing(false);
  };
  return (
    <li class="vault-entry" data-email={entry.email}>
      <div class="vault-entry-head">
        <strong class="vault-email">{entry.email}</strong>
        <span class="muted"> 保存于 {formatDateTime(entry.savedAtMs)}</span>
        <span class="muted"> · 指纹 </span>
        <code class="vault-fingerprint">{entry.fingerprint}</code>
      </div>
      {!editing && entry.note && <p class="vault-note">{entry.note}</p>}
      {!editing && entry.tags.length > 0 && (
        <ul class="vault-tags" aria-label="标签">
          {entry.tags.map((t, i) => (
            <li key={`${i}:${t}`}>{t}</li>
          ))}
        </ul>
      )}
      {entry.lastQuota && (
        <ul class="vault-quota" aria-label="上次配额">
          {entry.lastQuota.plan && <li class="muted">{entry.lastQuota.plan}</li>}
          {entry.lastQuota.tiers.map((t) => (
            <li key={t.name}>
              <span class="quota-name">{tierLabel(t.name)}</span>
              <progress max={100} value={t.utilization} aria-label={tierLabel(t.name)} />
              <span class="quota-used">{formatPercent(t.utilization)}</span>
            </li>
          ))}
          <li class="muted">采样于 {formatDateTime(entry.lastQuota.sampledAtMs)}</li>
        </ul>
      )}
      {editing && (
        <form
          class="vault-edit"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <label class="switch-field">
            备注
            <Input controlRef={noteInput} type="text" value={note} onInput={(e) => setNote((e.target as HTMLInputElement).value)} />
          </label>
          <label class="switch-field">
            标签
            <Input
              type="text"
              value={tags}
              placeholder="用逗号分隔"
              onInput={(e) => setTags((e.target as HTMLInputElement).value)}
            />
          </label>
          <Button type="submit" disabled={disabled}>
            保存备注
          </Button>
          <Button
            onClick={() => {
              setNote(entry.note);
              setTags(entry.tags.join(', '));
              setEditing(false);
            }}
          >
            取消
          </Button>
        </form>
      )}
      <div class="vault-entry-actions">
        {handoffWaits && (
          <Select aria-label="切换方式" value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as Mode)}>
            <option value="handoff">切换并接续</option>
            <option value="login_only">仅切换本机登录</option>
          </Select>
        )}
        <Button disabled={disabled} onClick={() => props.onSwitch(mode)}>
          切换到此账号
        </Button>
        {!editing && (
          <Button disabled={disabled} onClick={() => setEditing(true)}>
            编辑备注
          </Button>
        )}
        <Button disabled={disabled} onClick={props.onRemove}>
          移除
        </Button>
      </div>
    </li>
  );
}
