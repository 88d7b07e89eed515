import { render } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { readPreview } from '../files/api';
import { PreviewBody } from '../files/Preview';
import { ErrorAlert } from '../lib/ErrorAlert';
import { baseName } from '../lib/path';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { createStore, useStore } from '../state/store';
import { focusTerminal } from '../terminal/tabs';
import { EDITORS, openLinkEditor, type TerminalLinkPreview } from './api';
import { Button } from '../lib/controls';
import '../files/files.css';
import './links.css';

// What a followed link shows over the window: the file at its lines, or why it could not be opened.
// Without a terminal (tabId ''), closing gives the keyboard back to what opened the view.
type LinkView =
  | { kind: 'preview'; preview: TerminalLinkPreview; tabId: string; opener?: HTMLElement | null }
  | { kind: 'error'; message: string; tabId: string };

const view = createStore<LinkView | null>(null);

// The overlay has a root of its own, made on first use, so no page has to make room for it.
let mounted = false;
function ensureHost(): void {
  if (mounted) return;
  mounted = true;
  const host = document.createElement('div');
  host.className = 'link-host';
  document.body.appendChild(host);
  render(<LinkHost />, host);
}

export function showLinkPreview(preview: TerminalLinkPreview, tabId: string): void {
  ensureHost();
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  view.set({ kind: 'preview', preview, tabId, opener });
}

export function showLinkError(message: string, tabId: string): void {
  ensureHost();
  view.set({ kind: 'error', message, tabId });
}

function close(tabId: string, opener?: HTMLElement | null): void {
  view.set(null);
  if (tabId) focusTerminal(tabId);
  // Once the modal dialog is gone: while it is up the rest of the page takes no focus.
  else if (opener) requestAnimationFrame(() => opener.focus());
}

function LinkHost() {
  const shown = useStore(view);
  if (!shown) return null;
  if (shown.kind === 'error') return <LinkError message={shown.message} onClose={() => close(shown.tabId)} />;
  return <LinkPreviewDialog key={shown.preview.path} preview={shown.preview} onClose={() => close(shown.tabId, shown.opener)} />;
}

function LinkError({ message, onClose }: { message: string; onClose: () => void }) {
  return (
    <div class="link-error">
      <ErrorAlert>无法打开链接：{message}</ErrorAlert>
      <Button onClick={onClose}>
        关闭
      </Button>
    </div>
  );
}

function LinkPreviewDialog({ preview, onClose }: { preview: TerminalLinkPreview; onClose: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const loaded = useAsyncLoad(() => readPreview(preview.path), [preview.path]);
  const [editorError, setEditorError] = useState<string | null>(null);
  useLayoutEffect(() => {
    dialog.current?.showModal();
    closeButton.current?.focus();
  }, []);
  const marked = preview.startLine !== null && preview.endLine !== null ? { start: preview.startLine, end: preview.endLine } : undefined;
  const toEditor = (editor: (typeof EDITORS)[number][0]) => {
    setEditorError(null);
    openLinkEditor(preview.path, editor, preview.startLine).catch((e) => setEditorError(errorText(e)));
  };
  return (
    <dialog
      ref={dialog}
      class="link-preview"
      aria-label="链接预览"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <header class="link-preview-head">
        <span class="preview-name" title={preview.path}>
          {baseName(preview.path)}
        </span>
        {preview.readOnly && <span class="link-readonly">只读</span>}
        {marked && (
          <span class="muted link-lines">
            {marked.start === marked.end ? `第 ${marked.start} 行` : `第 ${marked.start}–${marked.end} 行`}
          </span>
        )}
        <span class="link-preview-actions">
          {EDITORS.map(([id, label]) => (
            <Button key={id} onClick={() => toEditor(id)}>
              用 {label} 打开
            </Button>
          ))}
          <Button controlRef={closeButton} onClick={onClose}>
            关闭
          </Button>
        </span>
      </header>
      <p class="muted link-path">{preview.path}</p>
      {editorError && <ErrorAlert>{editorError}</ErrorAlert>}
      {loaded.state === 'loading' && <p class="muted">正在读取…</p>}
      {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
      {loaded.state === 'ready' && <PreviewBody path={preview.path} preview={loaded.value} marked={marked} />}
    </dialog>
  );
}
