import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { IconButton } from '../lib/controls';
import { X } from 'lucide-preact';
import { refThumbnail, thumbnail } from './api';
import type { ImagenRefImage } from './api';

// True once the element has come near the visible part of its scrolled panel.
function useSeen<T extends Element>() {
  const ref = useRef<T>(null);
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || seen) return;
    if (typeof IntersectionObserver === 'undefined') {
      setSeen(true);
      return;
    }
    const watch = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setSeen(true);
        watch.disconnect();
      }
    }, { rootMargin: '200px' });
    watch.observe(el);
    return () => watch.disconnect();
  }, [seen]);
  return { ref, seen };
}

// A picture that loads once it scrolls into view.
function usePicture(seen: boolean, load: () => Promise<string>, key: string) {
  const [state, setState] = useState<{ src: string; error: string }>({ src: '', error: '' });
  useEffect(() => {
    if (!seen) return;
    let alive = true;
    load().then(
      (src) => alive && setState({ src, error: '' }),
      (e) => alive && setState({ src: '', error: errorText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [seen, key]);
  return state;
}

export function Thumb({ taskId, index, onOpen }: { taskId: string; index: number; onOpen: () => void }) {
  const { ref, seen } = useSeen<HTMLButtonElement>();
  const picture = usePicture(seen, () => thumbnail(taskId, index), `${taskId}-${index}`);
  return (
    <button ref={ref} type="button" class="imagen-thumb" aria-label={`查看第 ${index + 1} 张图片`} onClick={onOpen}>
      {picture.src !== '' ? (
        <img src={picture.src} alt="" />
      ) : picture.error !== '' ? (
        <span class="imagen-thumb-error">载入失败：{picture.error}</span>
      ) : (
        <span class="imagen-thumb-loading">载入中…</span>
      )}
    </button>
  );
}

export function RefTile({ image, onRemove }: { image: ImagenRefImage; onRemove?: () => void }) {
  const { ref, seen } = useSeen<HTMLSpanElement>();
  const picture = usePicture(
    seen && image.url === '',
    () => refThumbnail(image.path),
    image.path,
  );
  const src = image.url !== '' ? image.url : picture.src;
  return (
    <span ref={ref} class="imagen-ref" data-ref-id={image.id} title={image.name}>
      {src !== '' ? <img src={src} alt={image.name} /> : <span class="imagen-ref-name">{picture.error !== '' ? `载入失败：${picture.error}` : image.name}</span>}
      {onRemove && <IconButton icon={X} class="imagen-ref-remove" label={`移除参考图 ${image.name}`} onClick={onRemove} />}
    </span>
  );
}
