import { invoke } from '../bridge';

// The delivery commands that the automatic-task form uses.

export interface Draft {
  goal: string;
  scope: string[];
  commands: string[][];
  questions: string[];
  acceptance: string[];
  base: string;
}

export interface Flag {
  code: string;
  message: string;
}

export type Engine = 'agy' | 'codex' | 'claude';

// Keys in the order the backend writes a request.
export interface DeliveryRequest {
  goal: string;
  scope: string[];
  commands: string[][];
  autoCommit: boolean;
  codingModel: string | null;
  reviewModel: string | null;
  codingFallbackModel: string | null;
  reviewFallbackModel: string | null;
  codingEngine?: Engine;
  reviewEngine?: Engine;
  acceptance?: string[];
}

// By agy (may take minutes) or, with `manual`, only the goal and the base commit.
export const autoDeliveryDraft = (sourcePath: string, goal: string, manual: boolean) =>
  invoke<Draft>('auto_delivery_draft', { sourcePath, goal, manual });

export const deliveryFlags = (scope: string[], commands: string[][]) =>
  invoke<Flag[]>('delivery_flags', { scope, commands });

export const autoDeliveryStart = (
  projectPath: string,
  sourcePath: string,
  request: DeliveryRequest,
  expectedBase: string,
  ackFlags: string[],
) => invoke<unknown>('auto_delivery_start', { projectPath, sourcePath, request, expectedBase, ackFlags });
