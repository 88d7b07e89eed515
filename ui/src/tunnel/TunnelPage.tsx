import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { Button, EmptyState, InlineConfirm, Input, PageHeading, Toggle, Toolbar } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { openExternal } from '../links/api';
import { copyText } from '../sessions/api';
import {
  BAD_PORT,
  parsePort,
  PORT_ERRORS,
  PREFIX_ERRORS,
  tunnelAdd,
  tunnelClearSecret,
  tunnelRemove,
  tunnelSetMaster,
  tunnelSetSecret,
  tunnelStatus,
  tunnelToggle,
  tunnelUpdate,
  type TunnelMappingStatus,
  type TunnelStatus,
} from './api';
import './tunnel.css';

const POLL_MS = 2000;

type FieldErrors = { prefix?: string; port?: string; other?: string };

// A refusal shown by the field it is about.
function fieldErrors(message: string): FieldErrors {
  if (PREFIX_ERRORS.includes(message)) return { prefix: message };
  if (PORT_ERRORS.includes(message)) return { port: message };
  return { other: message };
}

function stateLabel(e: TunnelMappingStatus): { text: string; kind: string } {
  if (e.conflict) return { text: '冲突', kind: 'conflict' };
  if (e.active) return { text: '生效', kind: 'active' };
  return { text: '未生效', kind: 'inactive' };
}

// The prefix and port of a mapping, for adding one or editing one in place.
function MappingForm({
  initial,
  submitLabel,
  onSubmit,
  onCancel,
}: {
  initial?: TunnelMappingStatus;
  submitLabel: string;
  onSubmit: (subdomain: string, port: number) => Promise<void>;
  onCancel?: () => void;
}) {
  const [prefix, setPrefix] = useState(initial?.subdomain ?? '');
  const [port, setPort] = useState(initial ? String(initial.localPort) : '');
  const [badPort, setBadPort] = useState(false);
  const { busy, error, setError, run } = useAction();
  const errors: FieldErrors = badPort ? { port: BAD_PORT } : error ? fieldErrors(error) : {};
  const prefixRef = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => prefixRef.current?.focus(), []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const n = parsePort(port);
    setBadPort(n === null);
    if (n === null) {
      setError(null);
      return;
    }
    await run(async () => {
      await onSubmit(prefix, n);
      if (!initial) {
        setPrefix('');
        setPort('');
      }
      prefixRef.current?.focus();
    });
  };

  return (
    <form class="tunnel-form" onSubmit={(e) => void submit(e)}>
      <label class="tunnel-field">
        <span>子域名前缀</span>
        <Input
          controlRef={prefixRef}
          value={prefix}
          aria-invalid={errors.prefix ? 'true' : undefined}
          onInput={(e) => setPrefix(e.currentTarget.value)}
          placeholder="例如 demo"
          spellcheck={false}
        />
        {errors.prefix && (
          <span class="tunnel-field-error" role="alert">
            {errors.prefix}
          </span>
        )}
      </label>
      <label class="tunnel-field">
        <span>本地端口</span>
        <Input
          value={port}
          inputMode="numeric"
          aria-invalid={errors.port ? 'true' : undefined}
          onInput={(e) => setPort(e.currentTarget.value)}
          placeholder="例如 3000"
        />
        {errors.port && (
          <span class="tunnel-field-error" role="alert">
            {errors.port}
          </span>
        )}
      </label>
      <Toolbar class="tunnel-form-actions">
        <Button type="submit" disabled={busy}>
          {submitLabel}
        </Button>
        {onCancel && (
          <Button disabled={busy} onClick={onCancel}>
            取消
          </Button>
        )}
      </Toolbar>
      {errors.other && <ErrorAlert>{errors.other}</ErrorAlert>}
    </form>
  );
}

function MappingRow({
  entry,
  apply,
  onError,
}: {
  entry: TunnelMappingStatus;
  apply: (change: Promise<TunnelStatus>) => Promise<void>;
  onError: (message: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const state = stateLabel(entry);

  if (editing) {
    return (
      <li class="tunnel-row editing" aria-label={`映射 ${entry.subdomain}`}>
        <MappingForm
          initial={entry}
          submitLabel="保存"
          onSubmit={async (sub, port) => {
            await apply(tunnelUpdate(entry.id, sub, port));
            setEditing(false);
          }}
          onCancel={() => setEditing(false)}
        />
      </li>
    );
  }
  const guard = (p: Promise<unknown>) => p.catch((e) => onError(errorText(e)));
  return (
    <li class="tunnel-row" aria-label={`映射 ${entry.subdomain}`}>
      <span class="tunnel-prefix">{entry.subdomain}</span>
      <span class="tunnel-port">127.0.0.1:{entry.localPort}</span>
      <Toggle
        class="tunnel-toggle"
        label="启用"
        checked={entry.enabled}
        onChange={(on) => void guard(apply(tunnelToggle(entry.id, on)))}
      />
      <span class={`tunnel-state ${state.kind}`}>{state.text}</span>
      {entry.url ? (
        <span class="tunnel-url">
          <code>{entry.url}</code>
          <Button onClick={() => void guard(copyText(entry.url))}>
            复制
          </Button>
          <Button onClick={() => void guard(openExternal(entry.url))}>
            打开
          </Button>
        </span>
      ) : (
        <span class="tunnel-url muted">未设置中继地址</span>
      )}
      <span class="tunnel-row-actions">
        {confirming ? (
          // The question follows a click on 删除: Enter confirms it, Escape cancels.
          <InlineConfirm
            label={`确认删除映射 ${entry.subdomain}`}
            question={`删除映射 ${entry.subdomain}？`}
            confirmLabel="确认删除"
            focusConfirm
            onConfirm={() => void guard(apply(tunnelRemove(entry.id)))}
            onCancel={() => setConfirming(false)}
          />
        ) : (
          <>
            <Button onClick={() => setEditing(true)}>
              编辑
            </Button>
            <Button onClick={() => setConfirming(true)}>
              删除
            </Button>
          </>
        )}
      </span>
    </li>
  );
}

// Public tunnels through the phone relay: the master switch, the relay's secret, the link's state
// and the mappings. Asked of the backend every 2 s while the page is open; every change shows
// the status it answers.
export function TunnelPage() {
  const [status, setStatus] = useState<TunnelStatus | null>(null);
  // What the poll could not read, apart from what a change was refused: the next poll must not
  // take a refusal off the page before it is read.
  const [pollError, setPollError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [secret, setSecret] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);

  const refresh = async () => {
    try {
      setStatus(await tunnelStatus());
      setPollError(null);
    } catch (e) {
      setPollError(errorText(e));
    }
  };
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // Shows what a change answered; its refusal goes to the caller, which shows it by its field.
  const apply = async (change: Promise<TunnelStatus>) => {
    setStatus(await change);
    setError(null);
  };
  // The notice tells what this change did; a refusal leaves none behind.
  const guarded = (change: Promise<TunnelStatus>, done?: string) => {
    setNotice(null);
    return apply(change).then(
      () => {
        setNotice(done ?? null);
        return true;
      },
      (e) => {
        setError(errorText(e));
        return false;
      },
    );
  };

  return (
    <div class="tunnel-page">
      <PageHeading title="隧道" />
      {status === null && !pollError && <p class="muted">正在读取隧道状态…</p>}
      {status && (
        <>
          <section class="tunnel-card" aria-label="隧道状态">
            <Toggle
              class="tunnel-master"
              label="开启公网隧道"
              checked={status.enabled}
              onChange={(on) => void guarded(tunnelSetMaster(on))}
            />
            {!status.relayEnabled ? (
              <p class="hint tunnel-link-state" role="status">
                中继未开启：隧道经由手机中继转发，请先在「设置 → 移动端」中开启中继并填写中继地址。
              </p>
            ) : (
              <p class={`tunnel-link-state ${status.online ? 'online' : 'offline'}`} role="status">
                {status.online ? '已连接中继' : status.enabled ? '正在连接中继…' : '隧道已关闭'}
                {status.baseDomain && <span class="muted"> · 域名 {status.baseDomain}</span>}
              </p>
            )}
            <form
              class="tunnel-secret"
              onSubmit={(e) => {
                e.preventDefault();
                // A blank one is refused by the backend in its own words: clearing is the button beside.
                void guarded(tunnelSetSecret(secret), '密钥已保存').then((ok) => ok && setSecret(''));
              }}
            >
              <label class="tunnel-field">
                <span>
                  中继密钥 <span class="muted">（{status.secretSet ? '已设置' : '未设置'}）</span>
                </span>
                <Input
                  type="password"
                  value={secret}
                  autocomplete="off"
                  placeholder={status.secretSet ? '输入新密钥以替换' : '输入中继密钥'}
                  onInput={(e) => setSecret(e.currentTarget.value)}
                />
              </label>
              <Button type="submit" kind="primary">
                保存密钥
              </Button>
              {status.secretSet &&
                (clearing ? (
                  <InlineConfirm
                    label="确认清除密钥"
                    question="清除已保存的中继密钥？"
                    confirmLabel="确认清除"
                    cancelLabel="保留"
                    onConfirm={() => void guarded(tunnelClearSecret(), '密钥已清除').then(() => setClearing(false))}
                    onCancel={() => setClearing(false)}
                  />
                ) : (
                  <Button onClick={() => setClearing(true)}>
                    清除密钥
                  </Button>
                ))}
            </form>
          </section>

          <section class="tunnel-card" aria-label="映射">
            <h2>映射</h2>
            {status.entries.length === 0 ? (
              <EmptyState title="还没有映射：添加一个子域名前缀和本地端口即可对外发布。" />
            ) : (
              <ul class="tunnel-rows">
                {status.entries.map((entry) => (
                  <MappingRow key={entry.id} entry={entry} apply={apply} onError={setError} />
                ))}
              </ul>
            )}
            <h3>添加映射</h3>
            <MappingForm submitLabel="添加" onSubmit={(sub, port) => apply(tunnelAdd(sub, port))} />
          </section>
        </>
      )}
      {notice && <p class="save-ok">{notice}</p>}
      {pollError && <ErrorAlert>{pollError}</ErrorAlert>}
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </div>
  );
}
