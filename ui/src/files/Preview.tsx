import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatSize } from '../lib/format';
import { baseName } from '../lib/path';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { readPreview, type FilePreview } from './api';
import { highlight, languageOf } from './highlight';

// Lines start..end (from 1) shown marked, the first of them scrolled into view.
export interface MarkedLines {
  start: number;
  end: number;
}

function CodeView({ path, text, markdown, marked }: { path: string; text: string; markdown: boolean; marked?: MarkedLines }) {
  const first = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => first.current?.scrollIntoView({ block: 'center' }), [marked?.start, text]);
  const lines = useMemo(() => {
    const all = highlight(text, markdown ? 'markdown' : languageOf(path));
    // A final line feed ends the last line; it does not start another.
    if (all.length > 1 && all[all.length - 1].length === 0) all.pop();
    return all;
  }, [path, text, markdown]);
  return (
    <pre class="code" aria-label="文件内容">
      {lines.map((tokens, n) => (
        <div
          class={marked && n + 1 >= marked.start && n + 1 <= marked.end ? 'code-line marked' : 'code-line'}
          key={n}
          ref={marked && n + 1 === marked.start ? first : undefined}
        >
          <span class="line-no">{n + 1}</span>
          <span class="line-text">
            {tokens.map((t, k) =>
              t.kind === 'plain' ? (
                t.text
              ) : (
                <span key={k} class={`tok-${t.kind}`}>
                  {t.text}
                </span>
              ),
            )}
          </span>
        </div>
      ))}
    </pre>
  );
}

// One file as the backend reads it for display; read again whenever `revision` moves.
export function Preview({ path, revision }: { path: string; revision: number }) {
  const loaded = useAsyncLoad(() => readPreview(path), [path, revision]);

  const name = baseName(path);
  return (
    <section class="preview" aria-label="预览">
      <header class="preview-head">
        <span class="preview-name" title={path}>
          {name}
        </span>
        {loaded.state === 'ready' && <span class="muted">{formatSize(loaded.value.size)}</span>}
      </header>
      {loaded.state === 'loading' && <p class="muted">正在读取…</p>}
      {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
      {loaded.state === 'ready' && <PreviewBody path={path} preview={loaded.value} />}
    </section>
  );
}

export function PreviewBody({ path, preview, marked }: { path: string; preview: FilePreview; marked?: MarkedLines }) {
  switch (preview.kind) {
    case 'text':
    case 'markdown':
      return <CodeView path={path} text={preview.content} markdown={preview.kind === 'markdown'} marked={marked} />;
    case 'image':
      return (
        <div class="image-view">
          <img src={`data:${preview.mime};base64,${preview.content}`} alt={baseName(path)} />
        </div>
      );
    case 'binary':
      return <p class="notice">二进制文件，无法预览</p>;
    case 'toolarge':
      return <p class="notice">文件过大，无法预览（{formatSize(preview.size)}）</p>;
  }
}
