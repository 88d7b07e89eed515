// The agent status commands: the account's quota, and the keys that answer an agent's question.
import { invoke } from '../bridge';

export interface QuotaTier {
  name: string;
  utilization: number | null;
  resetsAt: string | null;
}

export interface AccountQuota {
  status: string;
  message: string | null;
  tiers: QuotaTier[];
  subscription: { plan: string; tier: string | null } | null;
  updatedAtMs: number;
}

export const getAccountQuota = () => invoke<AccountQuota>('account_quota');

// Checked by the backend against the question and the terminal incarnation it was asked in.
export type DecisionAnswer = {
  tabId: string;
  sessionId: string;
  ptyGen: number;
  decisionId: string;
  current: number;
  selected: number;
};

export const decisionAnswer = (answer: DecisionAnswer) => invoke<null>('decision_answer', answer);
