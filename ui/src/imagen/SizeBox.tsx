import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { Input } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { resolveSize } from './api';
import type { ResolvedSize } from './api';

const SIZE_REFUSED = '无法识别的尺寸（支持比例 如 16:9、像素 如 2048x2048、auto）';

type Shown = { state: 'empty' } | { state: 'resolved'; size: ResolvedSize } | { state: 'refused' } | { state: 'failed'; error: string };

// The size as typed, with what the backend makes of it; empty keeps the settings' size.
export function SizeBox({ text, setText, placeholder }: { text: string; setText: (t: string) => void; placeholder?: string }) {
  const [shown, setShown] = useState<Shown>({ state: 'empty' });
  const asked = useRef(0);
  useEffect(() => {
    if (text.trim() === '') {
      setShown({ state: 'empty' });
      return;
    }
    // Only the answer to the latest text counts: typing may outrun the answers.
    const run = ++asked.current;
    resolveSize(text).then(
      (size) => run === asked.current && setShown(size === null ? { state: 'refused' } : { state: 'resolved', size }),
      (e) => run === asked.current && setShown({ state: 'failed', error: errorText(e) }),
    );
  }, [text]);
  return (
    <section class="imagen-size" aria-label="尺寸">
      <label class="field-label" for="imagen-size-input">尺寸</label>
      <Input
        id="imagen-size-input"
        value={text}
        placeholder={placeholder ? `默认 ${placeholder}；如 16:9、2048x2048 或 auto` : '如 16:9、2048x2048 或 auto'}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
      />
      <output for="imagen-size-input" class="imagen-size-result" aria-live="polite">
        {shown.state === 'resolved' && (
          <>
            <span class="imagen-pixels">{shown.size.pixels === 'auto' ? '自动（由上游决定）' : shown.size.pixels}</span>
            {shown.size.clamped && <span class="imagen-clamped">已按上游规则调整</span>}
          </>
        )}
        {shown.state === 'refused' && <span class="imagen-refused">{SIZE_REFUSED}</span>}
      </output>
      {shown.state === 'failed' && <ErrorAlert>{shown.error}</ErrorAlert>}
    </section>
  );
}
