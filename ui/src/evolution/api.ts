import { invoke } from '../bridge';

// The evolution commands.

export interface AssetVersion {
  versionId: string;
  assetKind: string;
  relPath: string;
  parentVersion: string | null;
  sha256: string;
  note: string;
  source: string;
  createdAt: number;
}

export interface Proposal {
  id: string;
  triggerKind: string;
  clusterKey: string;
  evidenceCount: number;
  evidenceIds: string[];
  targetAsset: string;
  assetKind: string;
  title: string;
  rootCause: string;
  diffPreview: string;
  status: 'pending' | 'applied' | 'dismissed';
  appliedVersionId: string | null;
  createdAt: number;
}

export interface DegradationAlert {
  active: boolean;
  latestVersionId: string;
  rollbackTargetId: string;
  relPath: string;
  baselinePassRate: number | null;
  recentPassRate: number | null;
  consecutiveBad: number;
  reason: string;
}

export interface SidecarStatus {
  pythonAvailable: boolean;
  pythonPath: string;
  pythonVersion: string | null;
  gepaAvailable: boolean;
  promptfooAvailable: boolean;
  sidecarScriptReady: boolean;
  fallbackReady: boolean;
  detail: string;
}

export interface EvolutionOverview {
  metrics: {
    totalEpisodes: number;
    approvedCount: number;
    rejectedCount: number;
    failedCount: number;
    passRatePct: number | null;
  };
  proposals: Proposal[];
  versions: AssetVersion[];
  degradationAlert: DegradationAlert | null;
  sidecar: SidecarStatus;
  pythonRequired: boolean;
}

export interface CaseDiff {
  id: string;
  title: string;
  oldPassed: boolean;
  newPassed: boolean;
  note: string;
}

export interface L2EvalResult {
  jobId: string;
  engineUsed: string;
  targetAsset: string;
  oldScorePct: number;
  newScorePct: number;
  scoreDeltaPct: number;
  passedPromotionGate: boolean;
  gateReason: string;
  metricCallsUsed: number;
  budgetLimit: number;
  budgetRespected: boolean;
  elapsedMs: number;
  caseDiffs: CaseDiff[];
  diffPreview: string;
  proposedContent: string;
}

export const evolutionOverview = (projectPath: string) =>
  invoke<EvolutionOverview>('evolution_overview', { projectPath });

export const evolutionAnalyze = (projectPath: string) => invoke<number>('evolution_analyze', { projectPath });

export const evolutionApplyProposal = (projectPath: string, proposalId: string) =>
  invoke<AssetVersion>('evolution_apply_proposal', { projectPath, proposalId });

export const evolutionDismissProposal = (projectPath: string, proposalId: string) =>
  invoke<null>('evolution_dismiss_proposal', { projectPath, proposalId });

export const evolutionRollbackVersion = (projectPath: string, versionId: string) =>
  invoke<AssetVersion>('evolution_rollback_version', { projectPath, versionId });

// The page sends no cases, so the built-in ones apply, and gives a sidecar 30 seconds.
export const evolutionL2Evaluate = (projectPath: string, targetAsset: string, candidateContent: string, maxMetricCalls: number) =>
  invoke<L2EvalResult>('evolution_l2_evaluate', {
    projectPath,
    request: { targetAsset, candidateContent, maxMetricCalls, timeoutSecs: 30, cases: [] },
  });

export const evolutionL2Promote = (projectPath: string, targetAsset: string, proposedContent: string, note: string) =>
  invoke<AssetVersion>('evolution_l2_promote', { projectPath, targetAsset, proposedContent, note });
