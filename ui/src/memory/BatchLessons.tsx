import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { engineeringCandidates, engineeringSaveLessons, type LessonCandidate } from './api';
import { Button, EmptyState } from '../lib/controls';
import './memory.css';

// The lesson candidates of the tab's current batch, to be stored as confirmed lessons. Read again
// whenever the batch's results change (`stateKey`).
export function BatchLessons({ tabId, batchId, stateKey }: { tabId: string; batchId: string; stateKey: string }) {
  const [candidates, setCandidates] = useState<LessonCandidate[] | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  // Reading the candidates and saving them share the one error line.
  const { busy, error, setError, run } = useAction();
  const [saved, setSaved] = useState<number | null>(null);

  useEffect(() => {
    let alive = true;
    setError(null);
    engineeringCandidates(tabId, batchId).then(
      (list) => {
        if (!alive) return;
        setCandidates(list);
        setChosen(new Set());
      },
      (e) => alive && setError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [tabId, batchId, stateKey]);

  const toggle = (id: number, on: boolean) =>
    setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const save = () => {
    setSaved(null);
    return run(async () => {
      setSaved(await engineeringSaveLessons(tabId, batchId, [...chosen].sort((a, b) => a - b)));
    });
  };

  return (
    <div class="engineering-lessons" aria-label="本批次候选经验" role="group">
      <span class="muted">本批次候选经验</span>
      {candidates === null && !error && <p class="muted">正在提炼候选经验…</p>}
      {candidates?.length === 0 && <EmptyState title="本批次暂无候选经验。" />}
      {candidates && candidates.length > 0 && (
        <>
          <ul class="engineering-candidates">
            {candidates.map((c) => (
              <li key={c.id}>
                <label>
                  <input type="checkbox" checked={chosen.has(c.id)} onChange={(e) => toggle(c.id, e.currentTarget.checked)} />
                  <span>{c.lesson}</span>
                </label>
              </li>
            ))}
          </ul>
          <Button disabled={busy} onClick={() => void save()}>
            {busy ? '正在保存…' : '保存所选经验'}
          </Button>
        </>
      )}
      {saved !== null && (
        <p class="muted" role="status">
          已保存 {saved} 条经验
        </p>
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </div>
  );
}
