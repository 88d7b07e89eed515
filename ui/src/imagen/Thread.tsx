import type { ImagenConversation } from './api';
import { RefTile } from './pictures';
import { TaskTile } from './TaskTile';
import type { Tasks } from './tasks';

export function Thread({
  conversation,
  tasks,
  onOpen,
}: {
  conversation: ImagenConversation;
  tasks: Tasks;
  onOpen: (taskId: string, index: number) => void;
}) {
  if (conversation.messages.length === 0) {
    return <p class="muted imagen-empty">写下提示词，生成的图片会出现在这里。</p>;
  }
  return (
    <ol class="imagen-messages">
      {conversation.messages.map((m) =>
        m.role === 'assistant' ? (
          <li key={m.id} class="imagen-answer">
            {tasks.map[m.taskId] ? (
              <TaskTile task={tasks.map[m.taskId]} tasks={tasks} onOpen={(index) => onOpen(m.taskId, index)} />
            ) : (
              <p class="muted imagen-task-gone">{tasks.loaded ? '任务已删除' : '正在读取任务…'}</p>
            )}
          </li>
        ) : (
          <li key={m.id} class="imagen-request">
            <p class="imagen-request-prompt">{m.prompt}</p>
            <p class="imagen-request-params">
              {[m.params.model, m.params.size, `${m.params.n} 张`, m.params.styleName].filter((s) => s !== '').join(' · ')}
            </p>
            {m.refImages.length > 0 && (
              <ul class="imagen-refs">
                {m.refImages.map((r) => (
                  <li key={r.id}>
                    <RefTile image={r} />
                  </li>
                ))}
              </ul>
            )}
          </li>
        ),
      )}
    </ol>
  );
}
