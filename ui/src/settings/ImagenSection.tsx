import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, listen } from '../bridge';
import { IMAGEN_SETTINGS_UPDATED } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import {
  imagenMcpStatus,
  imagenProfileActivate,
  imagenProfileClearKey,
  imagenProfileDelete,
  imagenProfileUpsert,
  imagenSettingsGet,
  imagenSettingsSave,
  imagenTestConnection,
  type ImagenMcpStatus,
  type ImagenProfileView,
  type ImagenSettingsView,
  type ImagenTestResult,
  type ProfileDraft,
} from './imagen_api';
import { Button, InlineConfirm, Input, Select, TextArea } from '../lib/controls';

const MODES = ['sync', 'async', 'gemini'] as const;

const emptyDraft = (): ProfileDraft => ({
  id: '',
  name: '',
  baseUrl: '',
  apiKey: '',
  model: 'gemini-2.5-flash-image',
  mode: 'gemini',
  proxyUrl: '',
  extraBody: '',
});

// The stored key never comes to the page: the form starts with it blank (kept on save) and shows
// its mask as the placeholder.
const draftOf = (p: ImagenProfileView): ProfileDraft => ({ ...p, apiKey: '' });

// The 文生图 settings: provider profiles, each saved on its own; the global preferences; and the
// local service's MCP status. Every change is saved by the backend at once.
export function ImagenSection() {
  const [view, setView] = useState<ImagenSettingsView | null>(null);
  const [status, setStatus] = useState<ImagenMcpStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ draft: ProfileDraft; mask: string } | null>(null);
  const action = useAction();
  const busy = action.busy;

  const reloadStatus = () =>
    imagenMcpStatus()
      .then(setStatus)
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    imagenSettingsGet()
      .then(setView)
      .catch((e) => setError(errorText(e)));
    void reloadStatus();
    return listen(IMAGEN_SETTINGS_UPDATED, (next) => {
      setView(next);
      void reloadStatus();
    });
  }, []);

  function change(work: () => Promise<ImagenSettingsView>): Promise<boolean> {
    setError(null);
    return action.run(async () => {
      setView(await work());
      void reloadStatus();
    });
  }

  if (!view) {
    return (
      <section class="settings-group" aria-label="文生图">
        <h2>文生图</h2>
        {error ? <ErrorAlert>{error}</ErrorAlert> : <p class="muted">正在加载…</p>}
      </section>
    );
  }

  return (
    <section class="settings-group imagen-settings" aria-label="文生图">
      <h2>文生图</h2>
      <h3>生图渠道</h3>
      {view.profiles.length === 0 ? (
        <p class="muted">尚未添加渠道</p>
      ) : (
        <ul class="imagen-profiles">
          {view.profiles.map((p) => (
            <ProfileRow
              key={p.id}
              profile={p}
              active={p.id === view.activeProfileId}
              busy={busy}
              onEdit={() => setEditing({ draft: draftOf(p), mask: p.apiKeyMask })}
              onActivate={() => void change(() => imagenProfileActivate(p.id))}
              onClearKey={() => void change(() => imagenProfileClearKey(p))}
              onDelete={() =>
                void change(() => imagenProfileDelete(p.id)).then((ok) => {
                  if (ok && editing?.draft.id === p.id) setEditing(null);
                })
              }
            />
          ))}
        </ul>
      )}
      {editing ? (
        <ProfileForm
          key={editing.draft.id || 'new'}
          initial={editing.draft}
          mask={editing.mask}
          busy={busy}
          onCancel={() => setEditing(null)}
          onSave={(draft, activate) =>
            void change(() => imagenProfileUpsert(draft, activate)).then((ok) => ok && setEditing(null))
          }
        />
      ) : (
        <div class="settings-actions">
          <Button disabled={busy} onClick={() => setEditing({ draft: emptyDraft(), mask: '' })}>
            添加渠道
          </Button>
        </div>
      )}
      <GlobalPreferences view={view} busy={busy} onSave={(next) => void change(() => imagenSettingsSave(next))} />
      <McpStatusPanel status={status} />
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </section>
  );
}

function ProfileRow(props: {
  profile: ImagenProfileView;
  active: boolean;
  busy: boolean;
  onEdit: () => void;
  onActivate: () => void;
  onClearKey: () => void;
  onDelete: () => void;
}) {
  const { profile: p, active, busy } = props;
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  // A key saved again later asks afresh.
  useEffect(() => setClearing(false), [p.hasApiKey]);
  return (
    <li class={`setting-row imagen-profile${active ? ' active' : ''}`} data-profile={p.id} aria-current={active || undefined}>
      <span class="imagen-profile-name">
        {p.name}
        {active && <span class="imagen-badge">当前</span>}
      </span>
      <span class="muted imagen-profile-detail">
        {p.mode} · {p.model} · {p.baseUrl}
      </span>
      <span class="imagen-key-mask" title="密钥">
        {p.hasApiKey ? p.apiKeyMask : '未设置密钥'}
      </span>
      <span class="imagen-profile-actions">
        <Button disabled={busy} onClick={props.onEdit}>
          编辑
        </Button>
        {!active && (
          <Button disabled={busy} onClick={props.onActivate}>
            设为当前
          </Button>
        )}
        {p.hasApiKey &&
          (clearing ? (
            <InlineConfirm
              label="确认清除密钥"
              question={`清除渠道「${p.name}」的密钥？`}
              confirmLabel="确认清除"
              cancelLabel="保留"
              busy={busy}
              onConfirm={props.onClearKey}
              onCancel={() => setClearing(false)}
            />
          ) : (
            <Button disabled={busy} onClick={() => setClearing(true)}>
              清除密钥
            </Button>
          ))}
        {confirming ? (
          <InlineConfirm
            label="确认删除"
            question={`删除渠道「${p.name}」？`}
            confirmLabel="确认删除"
            cancelLabel="保留"
            busy={busy}
            onConfirm={props.onDelete}
            onCancel={() => setConfirming(false)}
          />
        ) : (
          <Button disabled={busy} onClick={() => setConfirming(true)}>
            删除
          </Button>
        )}
      </span>
    </li>
  );
}

function ProfileForm(props: {
  initial: ProfileDraft;
  mask: string;
  busy: boolean;
  onCancel: () => void;
  onSave: (draft: ProfileDraft, activate: boolean) => void;
}) {
  const [d, setD] = useState(props.initial);
  const [result, setResult] = useState<ImagenTestResult | null>(null);
  const { busy: testing, error: testError, run: runTest } = useAction();
  const first = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => first.current?.focus(), []);
  const set = (key: keyof ProfileDraft) => (e: Event) => setD({ ...d, [key]: (e.target as HTMLInputElement).value });

  function test() {
    setResult(null);
    return runTest(async () => {
      setResult(await imagenTestConnection(d));
    });
  }
  // Enter in a field saves this profile, not the page's settings around it.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && (e.target as HTMLElement).tagName === 'INPUT') {
      e.preventDefault();
      props.onSave(d, false);
    }
  };

  return (
    <div class="imagen-profile-form" role="group" aria-label={d.id ? '编辑渠道' : '新建渠道'} onKeyDown={onKeyDown}>
      <label>
        渠道名称
        <Input controlRef={first} name="imagen-name" value={d.name} onInput={set('name')} />
      </label>
      <label>
        接口地址
        <Input name="imagen-base" value={d.baseUrl} placeholder="https://…" onInput={set('baseUrl')} />
      </label>
      <label>
        密钥
        <Input
          name="imagen-key"
          type="password"
          autocomplete="off"
          value={d.apiKey}
          placeholder={props.mask || '未设置'}
          onInput={set('apiKey')}
        />
      </label>
      <label>
        默认模型
        <Input name="imagen-model" value={d.model} onInput={set('model')} />
      </label>
      <label>
        协议模式
        <Select name="imagen-mode" value={d.mode} onChange={set('mode')}>
          {MODES.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </Select>
      </label>
      <label>
        代理
        <Input name="imagen-proxy" value={d.proxyUrl} placeholder="留空则使用环境或系统代理" onInput={set('proxyUrl')} />
      </label>
      <label>
        自定义请求体（JSON 对象）
        <TextArea name="imagen-extra" value={d.extraBody} onInput={set('extraBody')} />
      </label>
      <div class="settings-actions">
        <Button disabled={testing} aria-busy={testing} onClick={() => void test()}>
          {testing ? '正在测试…' : '测试连接'}
        </Button>
        <Button kind="primary" disabled={props.busy} onClick={() => props.onSave(d, false)}>
          保存渠道
        </Button>
        <Button disabled={props.busy} onClick={() => props.onSave(d, true)}>
          保存并设为当前
        </Button>
        <Button onClick={props.onCancel}>
          取消
        </Button>
      </div>
      {result && (
        <p class={result.ok ? 'save-ok imagen-test-result' : 'imagen-test-result imagen-test-failed'} role="status">
          {result.message}（耗时 {result.latencyMs}ms）
        </p>
      )}
      {testError && <ErrorAlert>{testError}</ErrorAlert>}
    </div>
  );
}

function GlobalPreferences({
  view,
  busy,
  onSave,
}: {
  view: ImagenSettingsView;
  busy: boolean;
  onSave: (next: ImagenSettingsView) => void;
}) {
  const [size, setSize] = useState(view.size);
  const [count, setCount] = useState(String(view.defaultN));
  const [port, setPort] = useState(String(view.port));
  const [mcp, setMcp] = useState(view.mcpEnabled);
  const [presets, setPresets] = useState(view.stylePresets);
  const [problem, setProblem] = useState<string | null>(null);
  // Only a view that arrives later replaces the fields: the first one filled them already, and its
  // effect runs after paint, when the user may have typed.
  const applied = useRef(view);
  useEffect(() => {
    if (applied.current === view) return;
    applied.current = view;
    setSize(view.size);
    setCount(String(view.defaultN));
    setPort(String(view.port));
    setMcp(view.mcpEnabled);
    setPresets(view.stylePresets);
  }, [view]);

  function save(nextMcp = mcp) {
    const n = Number(count);
    const p = Number(port);
    if (!Number.isInteger(n) || n < 1 || n > 4) return setProblem('默认张数必须是 1 到 4 的整数');
    if (!Number.isInteger(p) || p < 1024 || p > 65535) return setProblem('端口必须是 1024 到 65535 的整数');
    setProblem(null);
    onSave({ ...view, size, defaultN: n, port: p, mcpEnabled: nextMcp, stylePresets: presets });
  }

  return (
    <div
      class="imagen-global"
      role="group"
      aria-label="全局偏好"
      onKeyDown={(e) => {
        // Enter in a field saves these preferences, not the page's settings around them.
        if (e.key === 'Enter' && (e.target as HTMLElement).tagName === 'INPUT') {
          e.preventDefault();
          if (!busy) save();
        }
      }}
    >
      <h3>全局偏好</h3>
      <label class="setting-row">
        <span>默认尺寸</span>
        <Input name="imagen-size" value={size} placeholder="auto、16:9 或 2048x2048" onInput={(e) => setSize((e.target as HTMLInputElement).value)} />
      </label>
      <label class="setting-row">
        <span>默认张数</span>
        <Input name="imagen-count" inputMode="numeric" value={count} onInput={(e) => setCount((e.target as HTMLInputElement).value)} />
      </label>
      <label class="setting-row">
        <span>本地服务端口</span>
        <Input name="imagen-port" inputMode="numeric" value={port} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
      </label>
      <label class="setting-row">
        <span>向 agy 注册文生图 MCP</span>
        <input
          type="checkbox"
          name="imagen-mcp"
          role="switch"
          checked={mcp}
          disabled={busy}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            setMcp(on);
            save(on);
          }}
        />
      </label>
      <fieldset class="imagen-presets">
        <legend>风格预设</legend>
        {presets.map((p, i) => (
          <div key={p.id} class="imagen-preset setting-row">
            <label>
              <input
                type="checkbox"
                checked={p.enabled}
                onChange={(e) =>
                  setPresets(presets.map((q, j) => (j === i ? { ...q, enabled: (e.target as HTMLInputElement).checked } : q)))
                }
              />
              {p.name}
            </label>
            <span class="muted">{p.category}</span>
            <Input
              aria-label={`${p.name} 提示词片段`}
              value={p.promptFragment}
              onInput={(e) =>
                setPresets(presets.map((q, j) => (j === i ? { ...q, promptFragment: (e.target as HTMLInputElement).value } : q)))
              }
            />
          </div>
        ))}
      </fieldset>
      <div class="settings-actions">
        <Button disabled={busy} onClick={() => save()}>
          保存文生图偏好
        </Button>
      </div>
      {problem && <ErrorAlert>{problem}</ErrorAlert>}
    </div>
  );
}

function McpStatusPanel({ status }: { status: ImagenMcpStatus | null }) {
  if (!status) return null;
  return (
    <div class="imagen-mcp-status" role="group" aria-label="文生图 MCP 状态">
      <h3>MCP 状态</h3>
      <p data-registered={String(status.registered)}>{status.registered ? 'MCP 已注册（quelt-image）' : 'MCP 未注册'}</p>
      {status.serverOk ? (
        <p>本地服务运行中，端口 {status.boundPort}</p>
      ) : (
        <p class="imagen-server-error">本地服务不可用：{status.serverError}</p>
      )}
      {status.serverOk && status.boundPort !== status.port && <p class="hint">端口修改将在重启应用后生效</p>}
    </div>
  );
}
