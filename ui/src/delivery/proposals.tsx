import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { DELIVERY_CHANGED, DELIVERY_PROPOSAL } from '../events';
import { useReloadOn } from '../lib/useReloadOn';
import { deliveryProposals, type DeliveryProposal } from './session_api';
import './in_session.css';

export type ProposalList = {
  proposals: DeliveryProposal[] | null; // null until the first answer
  error: string | null;
  reload: () => void;
};

// The project's pending proposals: loaded on mounting, again when a session proposes one and when
// a task starts (a confirmed proposal leaves the list); an answer overtaken by a newer load is dropped.
export function useProposals(projectPath: string | null): ProposalList {
  const [proposals, setProposals] = useState<DeliveryProposal[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const reload = () => setRound((n) => n + 1);

  const withProject = () => !!projectPath;
  useReloadOn(DELIVERY_PROPOSAL, reload, withProject);
  useReloadOn(DELIVERY_CHANGED, reload, withProject);

  useEffect(() => {
    if (!projectPath) return;
    let current = true;
    deliveryProposals(projectPath).then(
      (list) => {
        if (!current) return;
        setProposals(list);
        setError(null);
      },
      (e) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [projectPath, round]);

  return { proposals, error, reload };
}

// The engineering drawer's mark on its "自动任务" view while proposals wait.
export function ProposalCount({ projectPath }: { projectPath: string | null }) {
  const { proposals } = useProposals(projectPath);
  const n = proposals?.length ?? 0;
  if (n === 0) return null;
  return (
    <span class="delivery-proposal-count" aria-label={`${n} 个待确认的任务提议`}>
      {n}
    </span>
  );
}
