import { invoke } from '../../bridge';

// The decomposition of a group goal by agy, and its cancel.

export interface DraftNode {
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  dependencies: number[]; // positions from 0
}

export interface GroupDraftReply {
  base: string;
  nodes: DraftNode[];
  integrationCommands: string[][];
  questions: string[];
}

// The id the draft is cancelled by. Not every page context offers randomUUID, every one offers getRandomValues.
export function newRequestId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const deliveryGroupDraft = (args: { projectPath: string; sourcePath: string; goal: string; requestId: string }) =>
  invoke<GroupDraftReply>('delivery_group_draft', args);

export const deliveryGroupDraftCancel = (requestId: string) => invoke<null>('delivery_group_draft_cancel', { requestId });
