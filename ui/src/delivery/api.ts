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
  proposalId?: string,
) =>
  invoke<unknown>('auto_delivery_start', {
    projectPath,
    sourcePath,
    request,
    expectedBase,
    ackFlags,
    ...(proposalId ? { proposalId } : {}),
  });

// In-session delivery: what the project has in place for agent sessions to propose tasks.
export interface DeliverySessionStatus {
  enabled: boolean;
  skillInstalled: boolean;
  mcpRegistered: boolean;
  mcpPathMismatch: boolean;
}

// A task an agent session proposed, waiting for the user's confirmation.
export interface DeliveryProposal {
  id: string;
  projectPath: string;
  sourcePath: string;
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  sessionModel: string | null;
  base: string;
  flags: Flag[];
  createdMs: number;
}

export const deliverySessionStatus = (projectPath: string) =>
  invoke<DeliverySessionStatus>('delivery_session_status', { projectPath });

export const deliverySessionSet = (projectPath: string, enabled: boolean) =>
  invoke<DeliverySessionStatus>('delivery_session_set', { projectPath, enabled });

export const deliveryProposals = (projectPath: string) => invoke<DeliveryProposal[]>('delivery_proposals', { projectPath });

export const deliveryProposalDismiss = (id: string) => invoke<null>('delivery_proposal_dismiss', { id });

// The proposal as it was proposed, started in its own source folder on its own base.
export const confirmDeliveryProposal = (p: DeliveryProposal, ackFlags: string[]) =>
  autoDeliveryStart(
    p.projectPath,
    p.sourcePath,
    {
      goal: p.goal,
      scope: p.scope,
      commands: p.commands,
      autoCommit: true,
      codingModel: null,
      reviewModel: null,
      codingFallbackModel: null,
      reviewFallbackModel: null,
      acceptance: p.acceptance,
    },
    p.base,
    ackFlags,
    p.id,
  );
