import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, Input, InlineConfirm } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import type { ImagenConversation } from './api';
import type { Conversations } from './conversations';
import { NEW_TITLE } from './model';

export function ConversationList({ state }: { state: Conversations }) {
  return (
    <nav class="imagen-conversations" aria-label="对话">
      {/* Until the stored list is read, a new conversation would be replaced by it. */}
      <Button class="imagen-new" onClick={state.create} disabled={state.list === null}>
        新对话
      </Button>
      {state.saveError !== '' && <ErrorAlert>{state.saveError}</ErrorAlert>}
      {state.list === null ? (
        <p class="muted">正在读取对话…</p>
      ) : (
        <ul>
          {state.list.map((c) => (
            <ConversationItem key={c.id} conversation={c} active={c.id === state.activeId} state={state} />
          ))}
        </ul>
      )}
    </nav>
  );
}

function ConversationItem({
  conversation: c,
  active,
  state,
}: {
  conversation: ImagenConversation;
  active: boolean;
  state: Conversations;
}) {
  const [mode, setMode] = useState<'show' | 'rename' | 'ask'>('show');
  const [name, setName] = useState(c.title);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (mode === 'rename') field.current?.select();
  }, [mode]);
  const title = c.title || NEW_TITLE;
  const rename = () => {
    const next = name.trim();
    setMode('show');
    if (next !== '' && next !== c.title) state.change(c.id, (old) => ({ ...old, title: next }));
  };
  return (
    <li class={active ? 'imagen-conversation active' : 'imagen-conversation'} data-conversation-id={c.id}>
      {mode === 'rename' ? (
        <Input
          controlRef={field}
          aria-label="对话名称"
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') rename();
            if (e.key === 'Escape') setMode('show');
          }}
          onBlur={rename}
        />
      ) : (
        // A list entry, not an action: it keeps the row's own look and cuts a long title short.
        <button type="button" class="imagen-conversation-open" aria-current={active} onClick={() => state.select(c.id)}>
          {title}
        </button>
      )}
      {mode === 'ask' ? (
        <InlineConfirm
          class="imagen-confirm"
          label="确认删除"
          question={`删除对话「${title}」？`}
          confirmLabel="确认删除"
          cancelLabel="保留"
          onConfirm={() => state.remove(c.id)}
          onCancel={() => setMode('show')}
        />
      ) : (
        <span class="imagen-conversation-actions">
          <Button
            kind="quiet"
            aria-label={`重命名「${title}」`}
            onClick={() => {
              setName(c.title);
              setMode('rename');
            }}
          >
            重命名
          </Button>
          <Button kind="quiet" aria-label={`删除「${title}」`} onClick={() => setMode('ask')}>
            删除
          </Button>
        </span>
      )}
    </li>
  );
}
