import { invoke } from '../bridge';

// The project memory's commands, and the lesson candidates of an engineering batch.

export interface MemoryItem {
  id: string;
  source: string;
  lesson: string;
  pending: boolean;
}

export interface LessonCandidate {
  id: number;
  lesson: string;
  evidence?: string;
}

export const projectMemoryList = (projectPath: string, query: string) =>
  invoke<MemoryItem[]>('project_memory_list', { projectPath, query });
// Confirms with the given text, or rejects with null; true when a new lesson was stored.
export const projectMemoryDecide = (projectPath: string, id: string, lesson: string | null) =>
  invoke<boolean>('project_memory_decide', { projectPath, id, lesson });
export const projectMemoryDelete = (projectPath: string, lesson: string) =>
  invoke<null>('project_memory_delete', { projectPath, lesson });
export const projectMemoryMark = (projectPath: string, text: string) =>
  invoke<null>('project_memory_mark', { projectPath, text });

export const engineeringCandidates = (tabId: string, batchId: string) =>
  invoke<LessonCandidate[]>('engineering_candidates', { tabId, batchId });
export const engineeringSaveLessons = (tabId: string, batchId: string, selected: number[]) =>
  invoke<number>('engineering_save_lessons', { tabId, batchId, selected });
