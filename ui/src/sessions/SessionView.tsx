import { useLayoutEffect, useRef } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatDateTime } from '../lib/format';
import { baseName } from '../lib/path';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { previewSession, sessionMeta, type SessionMessage } from './api';
import { Button, EmptyState } from '../lib/controls';

// A session opened from its title or from a search hit.
export interface OpenedSession {
  projectPath: string;
  sessionId: string;
  title: string;
  mtime: number;
  resumable: boolean;
  // The searched text: the first message holding it is marked and brought into view.
  query?: string;
}

const ROLE_LABELS: Record<SessionMessage['role'], string> = { user: '用户', assistant: 'agy', tool: '工具调用' };

// Case-insensitive, as the session search matches.
export function firstMessageWith(messages: SessionMessage[], query: string | undefined): number {
  const q = query?.trim().toLowerCase();
  if (!q) return -1;
  return messages.findIndex((m) => m.text.toLowerCase().includes(q));
}

// The session's transcript, read-only, with its model; it can go on in a new agy tab when agy
// can resume it. Opening it puts the keyboard on 返回, and Escape goes back as well.
export function SessionView({
  session,
  onBack,
  onResume,
}: {
  session: OpenedSession;
  onBack: () => void;
  onResume: (session: OpenedSession) => void;
}) {
  const { projectPath, sessionId } = session;
  const messages = useAsyncLoad(() => previewSession(projectPath, sessionId), [projectPath, sessionId]);
  const meta = useAsyncLoad(() => sessionMeta(projectPath, sessionId), [projectPath, sessionId]);
  const back = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLOListElement>(null);
  useLayoutEffect(() => back.current?.focus(), [sessionId]);

  const hit = messages.state === 'ready' ? firstMessageWith(messages.value, session.query) : -1;
  useLayoutEffect(() => {
    if (hit >= 0) list.current?.children[hit]?.scrollIntoView({ block: 'center' });
  }, [hit]);

  return (
    <section
      class="session-view"
      aria-label="会话内容"
      data-id={sessionId}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onBack();
        }
      }}
    >
      <header class="session-view-head">
        <Button controlRef={back} onClick={onBack}>
          返回会话列表
        </Button>
        <h1 class="session-view-title">{session.title}</h1>
        {session.resumable && (
          <Button onClick={() => onResume(session)}>
            在新标签页中恢复
          </Button>
        )}
      </header>
      <p class="session-view-meta muted">
        <span title={projectPath}>{baseName(projectPath)}</span>
        {session.mtime > 0 && <span>{formatDateTime(session.mtime)}</span>}
        {meta.state === 'ready' && meta.value.model && <span class="session-view-model">模型：{meta.value.model}</span>}
        {!session.resumable && <span>agy 无法恢复此会话，仅可查看</span>}
      </p>
      {messages.state === 'loading' && <p class="muted">正在读取会话内容…</p>}
      {messages.state === 'failed' && <ErrorAlert>无法读取会话内容：{messages.error}</ErrorAlert>}
      {messages.state === 'ready' && messages.value.length === 0 && <EmptyState title="该会话没有可显示的消息" />}
      {messages.state === 'ready' && messages.value.length > 0 && (
        <ol class="session-messages" ref={list}>
          {messages.value.map((m, i) => (
            <li key={i} class={i === hit ? `session-message ${m.role} hit` : `session-message ${m.role}`}>
              <span class="session-message-role">{ROLE_LABELS[m.role]}</span>
              <div class="session-message-text">{m.text}</div>
              {m.images && m.images.length > 0 && (
                <ul class="session-message-images muted">
                  {m.images.map((img, j) => (
                    <li key={j}>图片：{baseName(img)}</li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
