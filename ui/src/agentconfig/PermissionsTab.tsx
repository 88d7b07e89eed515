import { useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { useKeptEdit } from '../lib/kept';
import { sameValue, useUnsaved } from '../lib/unsaved';
import { OutcomeLine } from './Outcome';
import { permissionsGet, permissionsSave, type AgentPermissions } from './api';
import { Button, TextArea } from '../lib/controls';

type Lists = { deny: string; ask: string; allow: string };

const LISTS: readonly (readonly [keyof Lists, string])[] = [
  ['deny', '拒绝（deny）'],
  ['ask', '询问（ask）'],
  ['allow', '允许（allow）'],
];

const textOf = (p: AgentPermissions): Lists => ({ deny: p.deny.join('\n'), ask: p.ask.join('\n'), allow: p.allow.join('\n') });
const rulesOf = (text: string) => text.split('\n').filter((line) => line.trim() !== '');

// agy's three permission lists, one action(target) rule a line. A file that cannot be read shows
// its error and no editor.
export function PermissionsTab() {
  // The lists as read or last saved, and the editor's.
  const [base, setBase] = useState<Lists | null>(null);
  const [lists, setLists] = useState<Lists | null>(null);
  const start = useKeptEdit('quelt.agentConfig.permissions', base, lists, sameValue);
  const loaded = useAsyncLoad(permissionsGet, [], {
    onReady: (p) => {
      setBase(textOf(p));
      setLists(start(textOf(p)));
    },
  });
  const action = useAction(() => {});
  const firstRef = useRef<HTMLTextAreaElement>(null);
  useUnsaved('权限规则', lists !== null && !sameValue(lists, base), firstRef);

  if (loaded.state === 'loading') return <p class="muted">正在读取权限规则…</p>;
  if (loaded.state === 'failed') return <ErrorAlert>{loaded.error}</ErrorAlert>;
  if (!lists) return null;
  return (
    <section class="ac-permissions" aria-label="权限规则">
      <p class="ac-hint">
        文件：{loaded.value.path}。每行一条规则，格式为 action(target)，例如 Bash(git status)。
      </p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            const saved = await permissionsSave(rulesOf(lists.deny), rulesOf(lists.ask), rulesOf(lists.allow));
            setBase(textOf(saved));
            setLists(textOf(saved));
            return '已保存权限规则';
          });
        }}
      >
        <div class="ac-three">
          {LISTS.map(([key, label]) => (
            <label key={key}>
              {label}
              <TextArea
                controlRef={key === 'deny' ? firstRef : undefined}
                class="ac-code"
                rows={12}
                spellcheck={false}
                value={lists[key]}
                onInput={(e) => setLists({ ...lists, [key]: e.currentTarget.value })}
              />
            </label>
          ))}
        </div>
        <div class="ac-actions">
          <Button type="submit" kind="primary" disabled={action.busy}>
            保存权限
          </Button>
        </div>
      </form>
      <OutcomeLine outcome={action.outcome} busy={action.busy} busyText="正在保存…" />
    </section>
  );
}
