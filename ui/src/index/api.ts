// The code index of a project as the panel reads it: its status and a forced rebuild.
import { invoke } from '../bridge';

export interface IndexStatus {
  indexing: boolean;
  files: number;
  symbols: number;
  lastError: string | null;
  updatedAt: number;
}

export const indexStatus = (projectPath: string) => invoke<IndexStatus>('index_status', { projectPath });
export const indexRebuild = (projectPath: string) => invoke<null>('index_rebuild', { projectPath });
