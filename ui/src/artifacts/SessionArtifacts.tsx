import { useState } from 'preact/hooks';
import { PreviewBody } from '../files/Preview';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime, formatSize } from '../lib/format';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { artifactsList, artifactsRead, type ArtifactItem } from './api';
import { EmptyState } from '../lib/controls';
import '../files/files.css';
import './artifacts.css';

// The files agy left in one conversation's brain folder, read from disk, each previewed on click.
export function SessionArtifacts({ sessionId }: { sessionId: string }) {
  const listing = useAsyncLoad(() => artifactsList(sessionId), [sessionId]);
  const [open, setOpen] = useState<ArtifactItem | null>(null);
  return (
    <section class="session-artifacts" aria-label="会话产物">
      {listing.state === 'loading' && <p class="muted">正在读取产物…</p>}
      {listing.state === 'failed' && <ErrorAlert>{listing.error}</ErrorAlert>}
      {listing.state === 'ready' && listing.value.length === 0 && <EmptyState title="这个会话没有产物" />}
      {listing.state === 'ready' && listing.value.length > 0 && (
        <ul class="artifact-list">
          {listing.value.map((item) => (
            <li key={item.relPath} class={open?.path === item.path ? 'artifact-row selected' : 'artifact-row'}>
              <button type="button" class="artifact-open" onClick={() => setOpen(open?.path === item.path ? null : item)}>
                <span class="artifact-name">{item.relPath}</span>
                {item.requestFeedback && <span class="artifact-badge">待反馈</span>}
                <span class="artifact-summary">{item.summary}</span>
                <span class="artifact-meta muted">
                  {formatDateTime(item.updatedAt)} · {formatSize(item.size)}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {open && <ArtifactFile key={open.path} item={open} sessionId={sessionId} />}
    </section>
  );
}

function ArtifactFile({ item, sessionId }: { item: ArtifactItem; sessionId: string }) {
  const read = useAsyncLoad(() => artifactsRead(item.path, sessionId), [item.path]);
  if (read.state === 'loading') return <p class="muted">正在读取…</p>;
  if (read.state === 'failed') return <ErrorAlert>{read.error}</ErrorAlert>;
  return (
    <div class="session-artifact-view">
      <PreviewBody path={item.path} preview={read.value} />
    </div>
  );
}
