import { useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { OutcomeLine, Switch } from './Outcome';
import { pluginsImport, pluginsInstall, pluginsList, pluginsSetEnabled, pluginsUninstall, type PluginInfo } from './api';
import { Button, EmptyState, Input, Select } from '../lib/controls';

const COMPONENTS: readonly (readonly [keyof PluginInfo, string])[] = [
  ['skills', 'Skills'],
  ['agents', '子代理'],
  ['rules', '规则'],
  ['mcpServers', 'MCP'],
  ['hooks', 'Hooks'],
];

// What the CLI answered, or that it answered nothing.
const said = (text: string, fallback: string) => text.trim() || fallback;

// The agy CLI's plug-ins: every action is one run of `agy plugin …`, which may take a while.
export function PluginsTab() {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => pluginsList(), [reload], { reset: true });
  const [spec, setSpec] = useState('');
  const [source, setSource] = useState('');
  const action = useAction(() => setReload((n) => n + 1));
  const specRef = useRef<HTMLInputElement>(null);

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="已安装插件">
        {loaded.state === 'loading' && (
          <p class="muted" role="status">
            正在读取插件列表（agy plugin list）…
          </p>
        )}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && loaded.value.rawOutput && (
          <>
            <p class="muted">agy 的输出不是插件列表，原样显示：</p>
            <pre class="ac-raw">{loaded.value.rawOutput}</pre>
          </>
        )}
        {loaded.state === 'ready' && !loaded.value.rawOutput && loaded.value.plugins.length === 0 && <EmptyState title="还没有安装插件。" />}
        {loaded.state === 'ready' && (
          <ul class="ac-rows">
            {loaded.value.plugins.map((p) => (
              <li key={p.name} data-name={p.name}>
                <div class="ac-row">
                  <span class="ac-name">{p.name}</span>
                  {p.version && <span class="ac-tag">{p.version}</span>}
                  <span class="muted ac-grow">{p.description || p.source}</span>
                  <Switch
                    checked={p.enabled}
                    label={`启用插件 ${p.name}`}
                    disabled={action.busy}
                    onChange={(on) => void action.run(() => pluginsSetEnabled(p.name, on).then((t) => said(t, on ? `已启用 ${p.name}` : `已停用 ${p.name}`)))}
                  />
                  <Button
                    kind="danger"
                    disabled={action.busy}
                    onClick={() => void action.run(() => pluginsUninstall(p.name).then((t) => said(t, `已卸载 ${p.name}`)))}
                  >
                    卸载
                  </Button>
                </div>
                <p class="ac-components">
                  {COMPONENTS.filter(([key]) => (p[key] as string[]).length > 0)
                    .map(([key, label]) => `${label}：${(p[key] as string[]).join('、')}`)
                    .join('；') || '无组件信息'}
                </p>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="ac-editor" aria-label="插件安装">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              const text = await pluginsInstall(spec);
              setSpec('');
              specRef.current?.focus();
              return said(text, '安装完成');
            });
          }}
        >
          <label>
            插件标识或路径
            <Input controlRef={specRef} value={spec} onInput={(e) => setSpec(e.currentTarget.value)} spellcheck={false} />
          </label>
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              安装插件
            </Button>
          </div>
        </form>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(() => pluginsImport(source).then((t) => said(t, '导入完成')));
          }}
        >
          <label>
            从其他工具导入扩展
            <Select value={source} onChange={(e) => setSource(e.currentTarget.value)}>
              <option value="">自动检测</option>
              <option value="claude">claude</option>
              <option value="gemini">gemini</option>
            </Select>
          </label>
          <div class="ac-actions">
            <Button type="submit" disabled={action.busy}>
              导入
            </Button>
          </div>
        </form>
        <OutcomeLine outcome={action.outcome} busy={action.busy} busyText="正在运行 agy plugin…" />
      </section>
    </div>
  );
}
