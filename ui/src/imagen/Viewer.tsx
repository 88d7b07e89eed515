import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { Button, Toolbar } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { addRefFile, deleteImage, readImage } from './api';
import type { ImagenRefImage, ImagenTask } from './api';

// The large view of one generated image, with what can be done to it.
export function Viewer({
  task,
  index,
  onClose,
  onChanged,
  onUseRef,
}: {
  task: ImagenTask;
  index: number;
  onClose: () => void;
  onChanged: (task: ImagenTask) => void;
  onUseRef: (ref: ImagenRefImage) => void;
}) {
  const [src, setSrc] = useState('');
  const [loadError, setLoadError] = useState('');
  const action = useAction();
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
    let alive = true;
    readImage(task.id, index).then(
      (data) => alive && setSrc(`data:${data.mime};base64,${data.base64}`),
      (e) => alive && setLoadError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [task.id, index]);
  const image = task.images[index];
  const error = action.error ?? (loadError !== '' ? loadError : null);
  const note = action.outcome?.ok ? action.outcome.text : '';
  const gone = !image || image.deleted;
  return (
    <div
      class="imagen-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="查看大图"
      onKeyDown={(e) => e.key === 'Escape' && onClose()}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div class="imagen-viewer-box">
        {src !== '' ? <img class="imagen-large" src={src} alt={task.prompt} /> : error === null && <p class="muted">载入中…</p>}
        {error !== null && <ErrorAlert>{error}</ErrorAlert>}
        {note !== '' && <p class="imagen-viewer-note" role="status">{note}</p>}
        <Toolbar class="imagen-viewer-actions">
          <Button
            disabled={gone || action.busy}
            onClick={() =>
              action.run(async () => {
                onUseRef(await addRefFile(image.path));
                return '已加入参考图';
              })
            }
          >
            用作参考图
          </Button>
          <Button
            kind="danger"
            disabled={gone || action.busy}
            onClick={() =>
              action.run(async () => {
                onChanged(await deleteImage(task.id, index));
                onClose();
              })
            }
          >
            删除图片
          </Button>
          <Button controlRef={close} onClick={onClose}>
            关闭
          </Button>
        </Toolbar>
      </div>
    </div>
  );
}
