import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { listConversations, saveConversations } from './api';
import type { ImagenConversation } from './api';
import { freshConversation, newestFirst } from './model';

export interface Conversations {
  list: ImagenConversation[] | null;
  activeId: string;
  loadError: string;
  saveError: string;
  select: (id: string) => void;
  create: () => void;
  change: (id: string, update: (c: ImagenConversation) => ImagenConversation) => void;
  remove: (id: string) => void;
}

// The page owns the history: every change is saved whole, newest first.
export function useConversations(): Conversations {
  const [list, setList] = useState<ImagenConversation[] | null>(null);
  const [activeId, setActiveId] = useState('');
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const current = useRef<ImagenConversation[]>([]);

  useEffect(() => {
    listConversations().then(
      (stored) => {
        const shown = stored.length > 0 ? newestFirst(stored) : [freshConversation()];
        current.current = shown;
        setList(shown);
        setActiveId(shown[0].id);
      },
      (e) => {
        const fresh = [freshConversation()];
        current.current = fresh;
        setList(fresh);
        setActiveId(fresh[0].id);
        setLoadError(`读取对话失败：${errorText(e)}`);
      },
    );
  }, []);

  const commit = (next: ImagenConversation[]) => {
    current.current = next;
    setList(next);
    saveConversations(next).then(
      () => setSaveError(''),
      (e) => setSaveError(`保存对话失败：${errorText(e)}`),
    );
  };

  return {
    list,
    activeId,
    loadError,
    saveError,
    select: setActiveId,
    create: () => {
      const fresh = freshConversation();
      commit([fresh, ...current.current]);
      setActiveId(fresh.id);
    },
    change: (id, update) => {
      const at = current.current.findIndex((c) => c.id === id);
      const changed = update(at >= 0 ? current.current[at] : freshConversation());
      commit(newestFirst([changed, ...current.current.filter((c) => c.id !== id)]));
      setActiveId(changed.id);
    },
    remove: (id) => {
      const rest = current.current.filter((c) => c.id !== id);
      // There is always a conversation to write in.
      const next = rest.length > 0 ? rest : [freshConversation()];
      commit(next);
      if (id === activeId || rest.length === 0) setActiveId(next[0].id);
    },
  };
}
