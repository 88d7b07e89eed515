import { useEffect, useRef, useState } from 'preact/hooks';
import { getConfig } from '../api';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { configStore, useConfig } from '../state/config';
import { terminalScreen } from '../terminal/registry';
import { localAddresses, previewOpen, rememberedAddress, type PreviewTarget } from './api';
import { Button, Input } from '../lib/controls';
import './preview.css';

// Where to open the page preview for a terminal: the project's remembered address, the local
// addresses on the terminal's screen, or one typed in. An empty field opens a blank page.
export function PreviewChooser({ target, onClose }: { target: PreviewTarget; onClose: () => void }) {
  const config = useConfig();
  const remembered = rememberedAddress(config, target.projectPath);
  const [address, setAddress] = useState(remembered);
  const [touched, setTouched] = useState(false);
  const [onScreen] = useState(() => localAddresses(terminalScreen(target.tabId)));
  const field = useRef<HTMLInputElement>(null);
  const { busy, error, run } = useAction();

  useEffect(() => {
    field.current?.focus();
    // The address may have been remembered since the configuration was last read.
    getConfig().then((c) => configStore.set(c), () => {});
  }, []);
  useEffect(() => {
    if (!touched) setAddress(remembered);
  }, [remembered]);

  const choices = [remembered, ...onScreen].filter((a, i, all) => a !== '' && all.indexOf(a) === i);
  const open = () =>
    run(async () => {
      const text = address.trim();
      await previewOpen(target, text === '' ? null : text);
      onClose();
    });

  return (
    <div
      class="preview-chooser"
      role="dialog"
      aria-label="打开页面预览"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <label>
        预览地址
        <Input
          controlRef={field}
          type="text"
          value={address}
          placeholder="如 127.0.0.1:5173（留空为空白页）"
          onInput={(e) => {
            setTouched(true);
            setAddress(e.currentTarget.value);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') open();
          }}
        />
      </label>
      {choices.length > 0 && (
        <ul class="preview-choices" aria-label="可选地址">
          {choices.map((a) => (
            <li key={a}>
              <Button
                onClick={() => {
                  setTouched(true);
                  setAddress(a);
                  field.current?.focus();
                }}
              >
                {a}
                {a === remembered && <span class="preview-choice-note">上次预览</span>}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      <div class="preview-chooser-actions">
        <Button disabled={busy} onClick={open}>
          打开
        </Button>
        <Button onClick={onClose}>
          取消
        </Button>
      </div>
    </div>
  );
}
