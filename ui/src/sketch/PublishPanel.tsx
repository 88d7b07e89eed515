import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { deployPublish, listServers, planPublish, revokePublish, saveServers } from './api';
import type { PrototypePlan, PrototypeServerTarget } from './api';
import { forgetReceipt, keepReceipt, keptReceipt, receiptInMessage } from './receipts';
import type { KeptReceipt } from './receipts';
import { Button, InlineConfirm, Input, Select } from '../lib/controls';

const BLANK_SERVER: PrototypeServerTarget = {
  id: '',
  name: '',
  sshHost: '',
  sshPort: 22,
  identityFile: '',
  remoteRoot: '/var/www/prototypes',
  publicBaseUrl: '',
};

const FIELDS: readonly (readonly [keyof PrototypeServerTarget, string, string])[] = [
  ['name', '名称', '如 测试服'],
  ['sshHost', 'SSH 主机', 'user@host 或 ~/.ssh/config 别名'],
  ['sshPort', '端口', '22'],
  ['identityFile', '私钥文件', '留空则不指定'],
  ['remoteRoot', '远端静态根目录', '/var/www/prototypes'],
  ['publicBaseUrl', '公开访问地址', '如 https://proto.example.com'],
];

const slugKey = (slug: string) => slug.trim().toLowerCase();

type Step =
  | { state: 'idle' }
  | { state: 'planning' }
  | { state: 'planned'; plan: PrototypePlan }
  | { state: 'deploying'; plan: PrototypePlan }
  | { state: 'revoking' };

// Publishing the shown folder: the test servers, the folder name on the server, the plan, the
// confirmed publish with its receipt, and the revoke.
export function PublishPanel({ localDir }: { localDir: string }) {
  const [servers, setServers] = useState<PrototypeServerTarget[]>([]);
  const [serverId, setServerId] = useState('');
  const [editing, setEditing] = useState<PrototypeServerTarget | null>(null);
  const [slug, setSlug] = useState('');
  const [step, setStep] = useState<Step>({ state: 'idle' });
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [kept, setKept] = useState<KeptReceipt | null>(null);
  const firstField = useRef<HTMLInputElement>(null);
  const formOpen = editing !== null;
  // An opened form takes the keyboard: its first field is where typing goes next.
  useLayoutEffect(() => {
    if (formOpen) firstField.current?.focus();
  }, [formOpen]);

  useEffect(() => {
    listServers().then(
      (list) => {
        setServers(list);
        setServerId((id) => id || list[0]?.id || '');
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(() => {
    setKept(serverId && slugKey(slug) ? keptReceipt(serverId, slugKey(slug)) : null);
    setStep({ state: 'idle' });
  }, [serverId, slug, localDir]);

  const storeServers = async (next: PrototypeServerTarget[]) => {
    setError(null);
    try {
      const stored = await saveServers(next);
      setServers(stored);
      setEditing(null);
      if (!stored.some((s) => s.id === serverId)) setServerId(stored[stored.length - 1]?.id ?? '');
    } catch (e) {
      setError(errorText(e));
    }
  };
  const saveEdited = () => {
    if (!editing) return;
    const at = servers.findIndex((s) => s.id !== '' && s.id === editing.id);
    const next = at < 0 ? [...servers, editing] : servers.map((s, i) => (i === at ? editing : s));
    void storeServers(next).then(() => at < 0 && setServerId((id) => id));
  };
  const remove = () => void storeServers(servers.filter((s) => s.id !== serverId));

  const req = () => ({ serverId, slug, localDir });
  const plan = async () => {
    setError(null);
    setMessage(null);
    setStep({ state: 'planning' });
    try {
      setStep({ state: 'planned', plan: await planPublish(req()) });
    } catch (e) {
      setError(errorText(e));
      setStep({ state: 'idle' });
    }
  };
  const confirm = async (planned: PrototypePlan) => {
    setError(null);
    setStep({ state: 'deploying', plan: planned });
    try {
      const done = await deployPublish({ ...req(), token: planned.token });
      const receipt = { serverId: done.serverId, slug: done.slug, receipt: done.receipt, publicUrl: done.publicUrl };
      keepReceipt(receipt);
      setKept(receipt);
      setMessage(done.log);
    } catch (e) {
      const text = errorText(e);
      const left = receiptInMessage(text);
      if (left) {
        const receipt = { serverId, slug: slugKey(slug), ...left };
        keepReceipt(receipt);
        setKept(receipt);
      }
      setError(text);
    }
    setStep({ state: 'idle' });
  };
  const revoke = async (receipt: KeptReceipt) => {
    setError(null);
    setMessage(null);
    setStep({ state: 'revoking' });
    try {
      setMessage(await revokePublish(receipt.serverId, receipt.slug, receipt.receipt));
      forgetReceipt(receipt.serverId, receipt.slug);
      setKept(null);
    } catch (e) {
      setError(errorText(e));
    }
    setStep({ state: 'idle' });
  };

  // The revoke deletes the published folder on the server: asked first, the keyboard on "取消".
  const [revoking, setRevoking] = useState(false);
  const busy = step.state === 'planning' || step.state === 'deploying' || step.state === 'revoking';
  const planned = step.state === 'planned' || step.state === 'deploying' ? step.plan : null;
  return (
    <section class="sketch-publish" aria-label="发布到测试服">
      <h2>发布到测试服</h2>
      <div class="sketch-publish-row">
        <label for="sketch-server">测试服务器</label>
        <Select id="sketch-server" value={serverId} disabled={busy} onChange={(e) => setServerId((e.target as HTMLSelectElement).value)}>
          {servers.length === 0 && <option value="">（暂无服务器）</option>}
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name} — {s.sshHost}:{s.sshPort}
            </option>
          ))}
        </Select>
        <Button disabled={busy} onClick={() => setEditing({ ...BLANK_SERVER })}>
          添加服务器
        </Button>
        <Button
          disabled={busy || !serverId}
          onClick={() => setEditing(servers.find((s) => s.id === serverId) ?? null)}
        >
          编辑
        </Button>
        <Button disabled={busy || !serverId} onClick={remove}>
          删除
        </Button>
      </div>
      {editing && (
        <form
          class="sketch-server-form"
          aria-label="测试服务器"
          onSubmit={(e) => {
            e.preventDefault();
            saveEdited();
          }}
        >
          {FIELDS.map(([key, label, hint], i) => (
            <label key={key} class="sketch-field">
              <span>{label}</span>
              <Input
                name={key}
                controlRef={i === 0 ? firstField : undefined}
                value={String(editing[key])}
                placeholder={hint}
                inputMode={key === 'sshPort' ? 'numeric' : undefined}
                onInput={(e) => {
                  const value = (e.target as HTMLInputElement).value;
                  setEditing({ ...editing, [key]: key === 'sshPort' ? Number(value) || 0 : value });
                }}
              />
            </label>
          ))}
          <div class="sketch-form-actions">
            <Button type="submit" kind="primary">
              保存服务器
            </Button>
            <Button onClick={() => setEditing(null)}>
              取消
            </Button>
          </div>
        </form>
      )}
      <div class="sketch-publish-row">
        <label for="sketch-slug">发布目录名</label>
        <Input
          id="sketch-slug"
          value={slug}
          placeholder="如 fresh-mall"
          disabled={busy}
          onInput={(e) => setSlug((e.target as HTMLInputElement).value)}
        />
        <Button disabled={busy || !serverId} onClick={() => void plan()}>
          预检
        </Button>
      </div>
      {step.state === 'planning' && <p class="muted">正在预检…</p>}
      {planned && (
        <div class="sketch-plan" aria-label="发布计划">
          <p class="sketch-target">目标：{planned.target}</p>
          <p class="sketch-counts">
            将覆盖 {planned.overwrite} 个文件，删除 {planned.remove} 个文件
          </p>
          <Button kind="primary" disabled={busy} onClick={() => void confirm(planned)}>
            确认发布
          </Button>
          {step.state === 'deploying' && (
            <span class="sketch-progress" role="status">
              <progress aria-label="发布进度" /> 正在发布…
            </span>
          )}
        </div>
      )}
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      {message !== null && <p class="sketch-message">{message}</p>}
      {kept && (
        <div class="sketch-receipt" aria-label="发布回执">
          <p>
            访问地址：
            {/^https?:\/\//.test(kept.publicUrl) ? (
              <a class="sketch-address" href={kept.publicUrl} target="_blank" rel="noreferrer">
                {kept.publicUrl}
              </a>
            ) : (
              <span class="sketch-address">{kept.publicUrl}</span>
            )}
          </p>
          <p class="sketch-receipt-text">回执：{kept.receipt}</p>
          {revoking ? (
            <InlineConfirm
              class="sketch-revoke-confirm"
              question="撤回会立即删除服务器上已发布的目录，访问地址随之失效，无法恢复。"
              confirmLabel="确认撤回"
              label="确认撤回"
              busy={busy}
              onConfirm={() => {
                setRevoking(false);
                void revoke(kept);
              }}
              onCancel={() => setRevoking(false)}
            />
          ) : (
            <Button disabled={busy} onClick={() => setRevoking(true)}>
              撤回
            </Button>
          )}
          {step.state === 'revoking' && <span class="muted">正在撤回…</span>}
        </div>
      )}
    </section>
  );
}
