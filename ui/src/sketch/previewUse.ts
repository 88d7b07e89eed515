import { closePreview } from './api';

// The views that show each preview server, counted per port: the last one to let go closes it.
const views = new Map<number, number>();

export function holdPreview(port: number): () => void {
  views.set(port, (views.get(port) ?? 0) + 1);
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    const left = (views.get(port) ?? 1) - 1;
    if (left > 0) {
      views.set(port, left);
      return;
    }
    views.delete(port);
    void closePreview(port).catch(() => {});
  };
}
