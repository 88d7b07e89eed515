import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, listen } from '../bridge';
import { PREVIEW_UI_REFRESH } from '../events';
import { previewGetState, previewHistory, previewNavigate, previewSetPicker, type PreviewStatus } from './api';
import { Button, Input } from '../lib/controls';

const CDP_ABSENT = '此平台无调试会话（以页面快照代替）';

const EMPTY: PreviewStatus = { open: false, url: '', pickerOn: false, target: null, cdpOk: false };

// The preview window's toolbar: it shows what preview_get_state says, read at load and at every
// refresh, and acts only through the preview's own commands.
export function Toolbar() {
  const [status, setStatus] = useState<PreviewStatus>(EMPTY);
  const [address, setAddress] = useState('');
  const [error, setError] = useState<string | null>(null);
  const editing = useRef(false);
  const field = useRef<HTMLInputElement>(null);

  const read = () =>
    previewGetState().then(
      (s) => {
        setStatus(s);
        if (!editing.current) setAddress(s.url);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    read();
    return listen(PREVIEW_UI_REFRESH, () => {
      read();
    });
  }, []);

  const act = (work: () => Promise<unknown>) => {
    setError(null);
    work().then(read, (e) => setError(errorText(e)));
  };
  const go = () => {
    const text = address.trim();
    if (text === '') return;
    editing.current = false;
    act(() => previewNavigate(text));
  };

  return (
    <header class="preview-toolbar" aria-label="预览工具栏">
      <Button aria-label="后退" title="后退" onClick={() => act(() => previewHistory('back'))}>
        ←
      </Button>
      <Button aria-label="前进" title="前进" onClick={() => act(() => previewHistory('forward'))}>
        →
      </Button>
      <Button aria-label="刷新" title="刷新" onClick={() => act(() => previewHistory('reload'))}>
        ⟳
      </Button>
      <Input
        controlRef={field}
        class="preview-address"
        type="text"
        aria-label="地址"
        value={address}
        placeholder="输入地址后回车"
        onInput={(e) => {
          editing.current = true;
          setAddress(e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') go();
          if (e.key === 'Escape') {
            editing.current = false;
            setAddress(status.url);
          }
        }}
      />
      <button type="button" class="preview-picker" aria-pressed={status.pickerOn} onClick={() => act(() => previewSetPicker(!status.pickerOn))}>
        点选元素
      </button>
      <span class="preview-target" title={status.target?.projectPath ?? ''}>
        {status.target ? `目标：${status.target.tabTitle}` : '未选目标终端'}
      </span>
      <span class={status.cdpOk ? 'preview-cdp ok' : 'preview-cdp'}>
        {status.cdpOk ? '调试已连接' : status.cdpAbsent ? CDP_ABSENT : '调试未连接'}
      </span>
      {error && (
        <span class="preview-error" role="alert" title={error}>
          {error}
        </span>
      )}
    </header>
  );
}
