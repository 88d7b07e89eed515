import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge';
import { ErrorAlert } from '../../lib/ErrorAlert';
import { deliveryGroupDraft, deliveryGroupDraftCancel, newRequestId, type GroupDraftReply } from './draft';
import { Button } from '../../lib/controls';

const CANCEL_RESEND_MS = 1000;

// "AI 拆解": agy splits the goal into nodes that fill the form; its open questions stay shown
// beside them until the next decomposition.
export function GroupDraftTool({
  project,
  goal,
  onDraft,
}: {
  project: string;
  goal: string;
  onDraft: (reply: GroupDraftReply) => void;
}) {
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [questions, setQuestions] = useState<string[]>([]);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const startButton = useRef<HTMLButtonElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  useLayoutEffect(() => {
    if (running) cancelButton.current?.focus();
  }, [running]);

  const start = async () => {
    const requestId = newRequestId();
    setRunning(requestId);
    setError(null);
    try {
      const reply = await deliveryGroupDraft({ projectPath: project, sourcePath: project, goal, requestId });
      if (!alive.current) return;
      setQuestions(reply.questions);
      onDraft(reply);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setRunning(null);
        startButton.current?.focus();
      }
    }
  };

  // A cancel that reaches the backend before the draft is registered finds nothing to stop, so it
  // is sent again until the draft answers.
  const [canceling, setCanceling] = useState(false);
  useEffect(() => {
    if (!running || !canceling) return;
    const send = () => deliveryGroupDraftCancel(running).catch((e) => alive.current && setError(errorText(e)));
    send();
    const timer = setInterval(send, CANCEL_RESEND_MS);
    return () => clearInterval(timer);
  }, [running, canceling]);
  useEffect(() => {
    if (!running) setCanceling(false);
  }, [running]);

  return (
    <div class="group-draft" aria-label="AI 拆解" role="group" aria-busy={running !== null}>
      {running ? (
        <>
          <span class="muted" role="status">
            agy 正在只读勘察项目并拆解任务…
          </span>
          <Button controlRef={cancelButton} disabled={canceling} onClick={() => setCanceling(true)}>
            {canceling ? '正在取消…' : '取消拆解'}
          </Button>
        </>
      ) : (
        <Button controlRef={startButton} disabled={goal.trim() === ''} onClick={() => void start()}>
          AI 拆解
        </Button>
      )}
      {error && <ErrorAlert>{error}</ErrorAlert>}
      {questions.length > 0 && (
        <section class="group-draft-questions" aria-label="待澄清问题">
          <h3>待澄清问题</h3>
          <ol>
            {questions.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ol>
        </section>
      )}
    </div>
  );
}
