// The code index of a project as the panel reads it: its status, a forced rebuild and the symbol search.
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

// One definition found by the symbol search; `file` is relative to the project, lines count from 1.
export interface SymbolHit {
  name: string;
  kind: string;
  file: string;
  line: number;
  endLine: number;
  signature: string;
}

// The panel's symbol search: the same rows the agents' search_symbols tool gives.
export const searchSymbols = (projectPath: string, query: string, kind?: string) =>
  invoke<SymbolHit[]>('index_search_symbols', kind ? { projectPath, query, kind } : { projectPath, query });
