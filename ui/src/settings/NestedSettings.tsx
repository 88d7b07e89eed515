import type { PrototypeServerTarget, Settings, TunnelMapping, WrenkoSettings } from '../state/config';
import { ModelPicker } from '../models/ModelPicker';
import { NumberField, Switch, TextField } from './Controls';
import { GatewayTools } from './GatewayTools';
import type { PriceRow } from './draft';
import { PRICE_COLUMNS } from './fields';
import { Button, EmptyState } from '../lib/controls';

export function WrenkoEditor({ value, onChange }: { value: WrenkoSettings; onChange: (next: WrenkoSettings) => void }) {
  return (
    <>
      <div class="setting-row">
        <label for="setting-wrenko-enabled">启用本地模型网关</label>
        <Switch id="setting-wrenko-enabled" checked={value.enabled} onChange={(enabled) => onChange({ ...value, enabled })} />
      </div>
      <div class="setting-row">
        <label for="setting-wrenko-baseUrl">网关地址</label>
        <TextField id="setting-wrenko-baseUrl" value={value.baseUrl} onChange={(baseUrl) => onChange({ ...value, baseUrl })} />
      </div>
      <div class="setting-row">
        <label for="setting-wrenko-model">网关模型</label>
        <ModelPicker id="setting-wrenko-model" value={value.model} onChange={(model) => onChange({ ...value, model })} />
      </div>
      <GatewayTools baseUrl={value.baseUrl} />
    </>
  );
}

export function PriceEditor({ rows, onChange }: { rows: PriceRow[]; onChange: (rows: PriceRow[]) => void }) {
  const change = (index: number, row: PriceRow) => onChange(rows.map((r, i) => (i === index ? row : r)));
  return (
    <div class="price-editor">
      {rows.length > 0 && (
        <table class="price-table">
          <thead>
            <tr>
              <th>模型</th>
              {PRICE_COLUMNS.map((c) => (
                <th key={c.key}>{c.label}（每百万 tokens）</th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((row, i) => (
              <tr key={i} class="price-row">
                <td>
                  <TextField
                    id={`setting-price-${i}-key`}
                    label="模型"
                    value={row.key}
                    onChange={(key) => change(i, { ...row, key })}
                  />
                </td>
                {PRICE_COLUMNS.map((c) => (
                  <td key={c.key}>
                    <NumberField
                      id={`setting-price-${i}-${c.key}`}
                      label={c.label}
                      integer={false}
                      value={row[c.key]}
                      onChange={(n) => change(i, { ...row, [c.key]: n })}
                    />
                  </td>
                ))}
                <td>
                  <Button onClick={() => onChange(rows.filter((_, j) => j !== i))}>
                    删除
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <Button class="price-add"
        onClick={() => onChange([...rows, { key: '', inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 }])}
      >
        添加模型价格
      </Button>
    </div>
  );
}

function ReadOnlyNote({ owner }: { owner: string }) {
  return <p class="hint readonly-note">由{owner}管理，这里只作展示；保存设置时保留已存储的值。</p>;
}

function onOff(on: boolean | undefined): string {
  return on ? '开启' : '关闭';
}

export function TunnelView({ settings }: { settings: Settings }) {
  const mappings: TunnelMapping[] = settings.tunnelMappings ?? [];
  return (
    <div class="readonly" data-section="tunnel">
      <ReadOnlyNote owner="隧道页面" />
      <dl class="readonly-list">
        <dt>隧道</dt>
        <dd>{onOff(settings.tunnelEnabled)}</dd>
        <dt>隧道密钥</dt>
        {/* A credential: whether it is set, never its text. */}
        <dd>{settings.hasTunnelSecret ? '已设置' : '未设置'}</dd>
        <dt>端口映射</dt>
        <dd>
          {mappings.length === 0 ? (
            '无'
          ) : (
            <ul class="plain-list">
              {mappings.map((m, i) => (
                <li key={i}>
                  {m.subdomain} → 127.0.0.1:{m.localPort}
                  {m.enabled ? '' : '（已停用）'}
                </li>
              ))}
            </ul>
          )}
        </dd>
      </dl>
    </div>
  );
}

export function PrototypeServersView({ servers }: { servers: PrototypeServerTarget[] }) {
  return (
    <div class="readonly" data-section="prototypeServers">
      <ReadOnlyNote owner="原型工作台" />
      {servers.length === 0 ? (
        <EmptyState title="暂无服务器" />
      ) : (
        <ul class="plain-list">
          {servers.map((s, i) => (
            <li key={s.id || i}>
              {s.name || s.sshHost} — {s.sshHost}:{s.sshPort} {s.remoteRoot}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
