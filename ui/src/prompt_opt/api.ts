import { invoke } from '../bridge';

export interface OptimizeReq {
  raw: string;
  feedback?: string;
  context?: string;
  model?: string;
  previous?: string;
}

// One headless agy run: resolves with the optimised instruction. May take a minute or two.
export const optimizePrompt = (req: OptimizeReq) => invoke<string>('optimize_prompt', { req });
