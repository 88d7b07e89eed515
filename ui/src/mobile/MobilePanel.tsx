import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { copyText } from '../sessions/api';
import { useConfig } from '../state/config';
import { mobileRelayPairingUrl, mobileStatus, mobileUnbind, type MobileStatus } from './api';
import { Button, InlineConfirm } from '../lib/controls';
import './mobile.css';

const POLL_MS = 2000;

// What a phone needs to pair with the desktop, on the LAN or through the relay, and how many are
// connected: asked of the backend every 2 s while the gateway or relay mode (as saved) is on.
export function MobilePanel() {
  const config = useConfig();
  const on = Boolean(config?.settings.mobileEnabled || config?.settings.mobileRelayEnabled);
  const [status, setStatus] = useState<MobileStatus | null>(null);
  const [pairingUrl, setPairingUrl] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const unbinding = useAction();
  const [notice, setNotice] = useState<string | null>(null);

  const refresh = async () => {
    try {
      const next = await mobileStatus();
      setPairingUrl(next.relayEnabled ? await mobileRelayPairingUrl() : '');
      setStatus(next);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

  useEffect(() => {
    if (!on) {
      setStatus(null);
      return;
    }
    void refresh();
    const timer = setInterval(() => void refresh(), POLL_MS);
    return () => clearInterval(timer);
  }, [on]);

  if (!on) return <p class="hint mobile-panel">打开手机网关并保存设置后，这里显示连接地址和配对令牌。</p>;

  const copy = async (text: string, done: string) => {
    try {
      await copyText(text);
      setNotice(done);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const unbind = () =>
    unbinding.run(async () => {
      try {
        await mobileUnbind();
      } catch (e) {
        // The pairing moves on even when mobile.json stays behind: show the new token with the error.
        setConfirming(false);
        await refresh();
        throw e;
      }
      setConfirming(false);
      setShown(true);
      setNotice('已解除配对，手机需使用新令牌或新配对链接重新连接');
      await refresh();
    });

  return (
    <div class="mobile-panel" aria-label="手机连接">
      {status === null && !error && <p class="muted">正在读取网关状态…</p>}
      {status && (
        <>
          <div class="setting-row">
            <span class="setting-label">在手机浏览器中打开</span>
            <ul class="mobile-addresses">
              {status.localIps.map((ip) => {
                const url = `http://${ip}:${status.port}/`;
                return (
                  <li key={ip}>
                    <code>{url}</code>
                    <Button aria-label={`复制 ${url}`} onClick={() => void copy(url, '地址已复制，在手机浏览器中打开后填入配对令牌')}>
                      复制
                    </Button>
                  </li>
                );
              })}
            </ul>
          </div>
          <p class="hint">手机打开的页面会自动填好连接地址（{`ws://${status.localIps[0] ?? '…'}:${status.port}`}），只需再填配对令牌。</p>
          <div class="setting-row">
            <span class="setting-label">配对令牌</span>
            <div class="mobile-token-row">
              <code class="mobile-token" aria-label="配对令牌">
                {shown ? status.token : '•'.repeat(12)}
              </code>
              <Button onClick={() => setShown(!shown)}>
                {shown ? '隐藏' : '显示'}
              </Button>
              <Button onClick={() => void copy(status.token, '令牌已复制')}>
                复制
              </Button>
            </div>
          </div>
          {status.relayEnabled && (
            <>
              <div class="setting-row">
                <span class="setting-label">中继</span>
                <span class={`mobile-relay-state ${status.relayOnline ? 'online' : 'offline'}`}>
                  {status.relayOnline ? '中继在线' : '中继未连接'}
                </span>
                {!status.relayOnline && status.relayError && (
                  <span class="mobile-relay-reason" aria-label="中继未连接的原因">
                    {status.relayError}
                  </span>
                )}
              </div>
              <div class="setting-row">
                <span class="setting-label">配对链接</span>
                {pairingUrl ? (
                  <div class="mobile-token-row">
                    {/* The link carries the token: hidden with it. */}
                    <code class="mobile-pairing-url" aria-label="配对链接">
                      {shown ? pairingUrl : '•'.repeat(12)}
                    </code>
                    <Button onClick={() => void copy(pairingUrl, '配对链接已复制，在手机浏览器中打开即可配对')}>
                      复制链接
                    </Button>
                  </div>
                ) : (
                  <span class="muted">填写中继服务器地址并保存后生成配对链接。</span>
                )}
              </div>
            </>
          )}
          <div class="setting-row">
            <span class="setting-label">已连接的手机</span>
            <span class="mobile-count" role="status">
              {status.connCount}
            </span>
          </div>
          <div class="settings-actions">
            {confirming ? (
              // The confirming click comes next: the keyboard goes there.
              <InlineConfirm
                question="解除配对后，局域网和中继的手机都会断开，要用新令牌或新链接重新连接。"
                confirmLabel="确认解除配对"
                focusConfirm
                busy={unbinding.busy}
                onConfirm={() => void unbind()}
                onCancel={() => setConfirming(false)}
              />
            ) : (
              <Button onClick={() => setConfirming(true)}>
                解除配对
              </Button>
            )}
          </div>
        </>
      )}
      {notice && <p class="save-ok">{notice}</p>}
      {(error ?? unbinding.error) && <ErrorAlert>{error ?? unbinding.error}</ErrorAlert>}
      <p class="hint">局域网连接未加密：令牌和内容以明文传输，请只在可信的网络中使用。</p>
    </div>
  );
}
