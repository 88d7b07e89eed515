import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { wrenkoModels, wrenkoProbe, type WrenkoModel } from '../models/api';
import { Button } from '../lib/controls';

type Probe = { state: 'idle' } | { state: 'busy' } | { state: 'ok'; version: string } | { state: 'failed'; error: string };
type Catalogue =
  | { state: 'idle' }
  | { state: 'busy' }
  | { state: 'ok'; models: WrenkoModel[] }
  | { state: 'failed'; error: string };

// Checks the gateway at the address in the form (saved or not) and lists its catalogue.
export function GatewayTools({ baseUrl }: { baseUrl: string }) {
  const [probe, setProbe] = useState<Probe>({ state: 'idle' });
  const [catalogue, setCatalogue] = useState<Catalogue>({ state: 'idle' });

  const runProbe = () => {
    setProbe({ state: 'busy' });
    wrenkoProbe(baseUrl).then(
      (version) => setProbe({ state: 'ok', version }),
      (e) => setProbe({ state: 'failed', error: errorText(e) }),
    );
  };
  const readCatalogue = () => {
    setCatalogue({ state: 'busy' });
    wrenkoModels(baseUrl).then(
      (models) => setCatalogue({ state: 'ok', models }),
      (e) => setCatalogue({ state: 'failed', error: errorText(e) }),
    );
  };

  return (
    <div class="gateway-tools">
      <div class="gateway-actions">
        <Button onClick={runProbe} disabled={probe.state === 'busy'}>
          检测连接
        </Button>
        <Button onClick={readCatalogue} disabled={catalogue.state === 'busy'}>
          读取模型清单
        </Button>
        {(probe.state === 'busy' || catalogue.state === 'busy') && <span class="muted">正在连接 Wrenko…</span>}
        {probe.state === 'ok' && (
          <span class="save-ok gateway-version" role="status">
            已连接 Wrenko，版本 {probe.version}
          </span>
        )}
      </div>
      {probe.state === 'failed' && <ErrorAlert>{probe.error}</ErrorAlert>}
      {catalogue.state === 'failed' && <ErrorAlert>{catalogue.error}</ErrorAlert>}
      {catalogue.state === 'ok' && (
        <table class="gateway-catalogue" aria-label="Wrenko 模型清单">
          <thead>
            <tr>
              <th>模型</th>
              <th>名称</th>
              <th>提供方</th>
              <th>推理强度</th>
            </tr>
          </thead>
          <tbody>
            {catalogue.models.map((m, i) => (
              <tr key={`${m.id}-${i}`}>
                <td>{m.id}</td>
                <td>{m.displayName}</td>
                <td>{m.ownedBy || '—'}</td>
                <td>{m.efforts.length > 0 ? m.efforts.join(' / ') : '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
