import { invoke } from '../bridge';
import { autoDeliveryStart, type Flag } from './api';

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

// The form's start that confirms the proposal it was filled from: the request as edited, the
// proposal's own source folder and base.
export const startConfirmingProposal =
  (proposalId: string): typeof autoDeliveryStart =>
  (projectPath, sourcePath, request, expectedBase, ackFlags) =>
    invoke('auto_delivery_start', {
      projectPath,
      sourcePath,
      request,
      expectedBase,
      ackFlags,
      proposalId,
    }) as ReturnType<typeof autoDeliveryStart>;

// The proposal as it was proposed.
export const confirmDeliveryProposal = (p: DeliveryProposal, ackFlags: string[]) =>
  startConfirmingProposal(p.id)(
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
  );
