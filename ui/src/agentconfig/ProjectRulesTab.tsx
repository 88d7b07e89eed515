import { useRef, useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { useAction } from '../lib/useAction';
import { useKeptEdit } from '../lib/kept';
import { useLeave, useUnsaved } from '../lib/unsaved';
import { OutcomeLine, Switch } from './Outcome';
import { listInjectedRules, readAgentsMd, readInjectedRule, removeInjectedRule, setRuleEnabled, writeAgentsMd } from './api';
import { Button, EmptyState, TextArea } from '../lib/controls';

// The rule files injected into the project, beside the project's AGENTS.md.
export function ProjectRulesTab({ projectPath }: { projectPath: string }) {
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => listInjectedRules(projectPath), [projectPath, reload]);
  const [shown, setShown] = useState<{ slug: string; body: string } | null>(null);
  const action = useAction(() => setReload((n) => n + 1));

  return (
    <div class="ac-columns">
      <section class="ac-list" aria-label="项目规则">
        <h2>.agents/rules</h2>
        {loaded.state === 'loading' && <p class="muted">正在读取规则…</p>}
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {loaded.state === 'ready' && loaded.value.length === 0 && <EmptyState title="项目中还没有规则文件。" />}
        {loaded.state === 'ready' && (
          <ul class="ac-rows">
            {loaded.value.map((r) => (
              <li key={r.slug} class="ac-row" data-slug={r.slug}>
                <span class="ac-name">{r.slug}</span>
                <span class="muted">{r.trigger}</span>
                <Switch
                  checked={r.enabled}
                  label={`启用规则 ${r.slug}`}
                  disabled={action.busy}
                  onChange={(on) => void action.run(() => setRuleEnabled(projectPath, r.slug, on).then(() => ''))}
                />
                <Button
                  onClick={() =>
                    void action.run(async () => {
                      setShown({ slug: r.slug, body: await readInjectedRule(projectPath, r.slug) });
                    })
                  }
                >
                  查看
                </Button>
                <Button
                  kind="danger"
                  disabled={action.busy}
                  onClick={() =>
                    void action.run(async () => {
                      await removeInjectedRule(projectPath, r.slug);
                      if (shown?.slug === r.slug) setShown(null);
                      return `已移除规则 ${r.slug}`;
                    })
                  }
                >
                  移除
                </Button>
              </li>
            ))}
          </ul>
        )}
        {shown && (
          <div class="ac-body" aria-label={`规则内容 ${shown.slug}`} role="region">
            <h3>{shown.slug}</h3>
            <pre>{shown.body || '（空）'}</pre>
          </div>
        )}
        <OutcomeLine outcome={action.outcome} busy={action.busy} />
      </section>
      <AgentsMdEditor projectPath={projectPath} />
    </div>
  );
}

// The whole AGENTS.md in one editor. A file that exists but cannot be read is shown as an error
// with no editor, so that a save can never replace text the user did not see.
function AgentsMdEditor({ projectPath }: { projectPath: string }) {
  const [reload, setReload] = useState(0);
  // The text as read or last saved, and the editor's.
  const [base, setBase] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const start = useKeptEdit(`quelt.agentConfig.agentsMd:${projectPath}`, base, text, (a, b) => a === b);
  const loaded = useAsyncLoad(() => readAgentsMd(projectPath), [projectPath, reload], {
    reset: true,
    onReady: (value) => {
      setBase(value);
      setText(start(value));
    },
  });
  const action = useAction(() => {});
  const editorRef = useRef<HTMLTextAreaElement>(null);
  const leave = useLeave();
  useUnsaved('AGENTS.md', loaded.state === 'ready' && text !== base, editorRef);

  return (
    <section class="ac-editor" aria-label="AGENTS.md">
      <h2>AGENTS.md</h2>
      {loaded.state === 'loading' && <p class="muted">正在读取 AGENTS.md…</p>}
      {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
      {loaded.state === 'ready' && text !== null && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              await writeAgentsMd(projectPath, text);
              setBase(text);
              return '已保存 AGENTS.md';
            });
          }}
        >
          <TextArea controlRef={editorRef} aria-label="AGENTS.md 内容" rows={20} value={text} onInput={(e) => setText(e.currentTarget.value)} />
          <div class="ac-actions">
            <Button type="submit" kind="primary" disabled={action.busy}>
              保存 AGENTS.md
            </Button>
          </div>
        </form>
      )}
      <div class="ac-actions">
        <Button onClick={() => leave(() => setReload((n) => n + 1))}>
          重新读取
        </Button>
      </div>
      <OutcomeLine outcome={action.outcome} busy={action.busy} busyText="正在保存…" />
    </section>
  );
}
