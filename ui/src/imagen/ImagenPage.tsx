import { useRef, useState } from 'preact/hooks';
import { EmptyState, PageHeading } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useKeptState } from '../lib/kept';
import type { ImagenMessage, ImagenRefImage, ImagenTask } from './api';
import { Composer } from './Composer';
import { ConversationList } from './ConversationList';
import { useConversations } from './conversations';
import { NEW_TITLE, TITLE_CHARS, isRefList, newId } from './model';
import { TaskTile } from './TaskTile';
import { useTasks } from './tasks';
import { Thread } from './Thread';
import { Viewer } from './Viewer';
import './imagen.css';

// Image generation: conversations of requests and their tasks, the composer, and the tasks that
// agents submit while the page is open.
export function ImagenPage() {
  const tasks = useTasks();
  // The prompt being written and its references survive leaving the page and a reload.
  const [refs, setKeptRefs] = useKeptState<ImagenRefImage[]>('quelt.imagen.refs', [], isRefList);
  // Changes in one tick (several images pasted) build on each other.
  const refsNow = useRef(refs);
  refsNow.current = refs;
  const setRefs = (change: (old: ImagenRefImage[]) => ImagenRefImage[]) => {
    refsNow.current = change(refsNow.current);
    setKeptRefs(refsNow.current);
  };
  const [viewing, setViewing] = useState<{ taskId: string; index: number } | null>(null);
  const conversations = useConversations();
  const active = conversations.list?.find((c) => c.id === conversations.activeId) ?? null;
  const inConversations = new Set((conversations.list ?? []).flatMap((c) => c.messages.map((m) => m.taskId)));
  const others = tasks.announced.filter((id) => !inConversations.has(id) && tasks.map[id]).map((id) => tasks.map[id]);
  const viewed = viewing ? tasks.map[viewing.taskId] : undefined;

  const submitted = (
    conversationId: string,
    task: ImagenTask,
    message: Omit<ImagenMessage, 'id' | 'role' | 'taskId' | 'createdAt'>,
  ) => {
    tasks.offer(task);
    const now = Date.now();
    const user: ImagenMessage = { ...message, id: newId('msg'), role: 'user', taskId: '', createdAt: now };
    const answer: ImagenMessage = {
      id: newId('msg'),
      role: 'assistant',
      prompt: '',
      stylePresetId: '',
      refImages: [],
      params: message.params,
      taskId: task.id,
      createdAt: now,
    };
    conversations.change(conversationId, (c) => ({
      ...c,
      // A new conversation is named after its first request.
      title: c.messages.length === 0 && c.title === NEW_TITLE ? [...message.prompt].slice(0, TITLE_CHARS).join('') : c.title,
      updatedAt: now,
      messages: [...c.messages, user, answer],
    }));
  };

  return (
    <div class="imagen-page">
      <PageHeading title="文生图" />
      <div class="imagen-layout">
        <ConversationList state={conversations} />
        <section class="imagen-thread" aria-label="对话内容">
          {conversations.loadError !== '' && <ErrorAlert>{conversations.loadError}</ErrorAlert>}
          {active && <Thread conversation={active} tasks={tasks} onOpen={(taskId, index) => setViewing({ taskId, index })} />}
          <Composer conversationId={active?.id ?? ''} refs={refs} setRefs={setRefs} onSubmitted={submitted} />
        </section>
      </div>
      <section class="imagen-tasks" aria-label="生成任务">
        <h2>智能体任务</h2>
        {others.length === 0 ? (
          <EmptyState title="页面打开后智能体提交的任务会显示在这里。" />
        ) : (
          <ul>
            {others.map((t) => (
              <li key={t.id}>
                <TaskTile task={t} tasks={tasks} onOpen={(index) => setViewing({ taskId: t.id, index })} />
              </li>
            ))}
          </ul>
        )}
      </section>
      {viewing && viewed && (
        <Viewer
          task={viewed}
          index={viewing.index}
          onClose={() => setViewing(null)}
          onChanged={tasks.put}
          onUseRef={(ref) => setRefs((list) => (list.some((r) => r.id === ref.id) ? list : [...list, ref]))}
        />
      )}
    </div>
  );
}
