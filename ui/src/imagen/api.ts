import { invoke } from '../bridge';

// What the backend makes of a typed size: null when it does not resolve.
export interface ResolvedSize {
  pixels: string;
  w: number;
  h: number;
  clamped: boolean;
}

export const resolveSize = (input: string) => invoke<ResolvedSize | null>('imagen_resolve_size', { input });
