import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { ErrorAlert } from '../lib/ErrorAlert';
import { InViewAlert, InViewStatus } from '../lib/InView';
import { useAction } from '../lib/useAction';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import {
  worktreeCreate,
  worktreeList,
  worktreeMergeAndRemove,
  worktreeRemove,
  type WorktreeInfo,
} from './api';
import { Button, InlineConfirm, Input } from '../lib/controls';

type Ending = { action: 'remove' | 'merge'; worktree: WorktreeInfo };

// The project's worktrees beside the main work tree: create one for a branch, remove one, or
// merge its branch back and remove it. `wanted` (a worktree another page asked for) is marked and
// its first action takes the focus once the list shows it.
export function WorktreePanel({
  projectPath,
  revision,
  wanted,
}: {
  projectPath: string;
  revision: number;
  wanted?: string | null;
}) {
  const [reload, setReload] = useState(0);
  const [branch, setBranch] = useState('');
  const [baseRef, setBaseRef] = useState('');
  const [ending, setEnding] = useState<Ending | null>(null);
  const [force, setForce] = useState(false);
  const [deleteBranch, setDeleteBranch] = useState(false);
  const action = useAction(() => setReload((n) => n + 1));
  const { busy, outcome, setOutcome } = action;

  const loaded = useAsyncLoad(() => worktreeList(projectPath), [projectPath, revision, reload]);

  const run = (work: () => Promise<string>) =>
    action.run(async () => {
      const text = await work();
      setEnding(null);
      return text;
    });

  const create = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (busy) return;
    run(async () => {
      const made = await worktreeCreate(projectPath, branch, baseRef);
      setBranch('');
      setBaseRef('');
      return `已创建 worktree：${made.path}`;
    });
  };

  const list = loaded.state === 'ready' ? loaded.value : null;
  const mainPath = list?.worktrees.find((w) => w.isMain)?.path ?? projectPath;

  const table = useRef<HTMLTableElement>(null);
  const shownFor = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (!wanted || !list || shownFor.current === wanted) return;
    const row = [...(table.current?.querySelectorAll<HTMLElement>('tr.worktree') ?? [])].find((r) => r.dataset.path === wanted);
    if (!row) return;
    row.scrollIntoView({ block: 'nearest' });
    row.querySelector<HTMLElement>('button')?.focus();
    shownFor.current = wanted;
  }, [wanted, list]);
  // The outcome sits under the list, where the confirming click was, never past the panel's edge.
  const outcomeLine =
    outcome &&
    (outcome.ok ? <InViewStatus message={outcome.text} /> : <InViewAlert message={outcome.text} onDismiss={() => setOutcome(null)} />);

  const startEnding = (next: Ending) => {
    setOutcome(null);
    setForce(false);
    setDeleteBranch(false);
    setEnding(next);
  };

  const confirmEnding = () => {
    if (!ending || busy) return;
    const { action, worktree } = ending;
    run(() =>
      action === 'merge'
        ? worktreeMergeAndRemove(mainPath, worktree, deleteBranch)
        : worktreeRemove(mainPath, worktree, force, deleteBranch),
    );
  };

  return (
    <section class="worktree-panel" aria-label="Worktree">
      {loaded.state === 'loading' && <p class="muted">正在读取 worktree…</p>}
      {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
      {list && !list.isGitRepo && (
        <div class="notice">
          不是 Git 仓库
          {list.error && <div class="muted">{list.error}</div>}
        </div>
      )}
      {list && list.isGitRepo && (
        <>
          <p class="current-branch">
            当前分支：<code>{list.currentBranch || '（未知）'}</code>
          </p>
          {list.error && <ErrorAlert>{list.error}</ErrorAlert>}
          <table class="worktrees" ref={table}>
            <thead>
              <tr>
                <th>分支</th>
                <th>提交</th>
                <th>目录</th>
                <th></th>
              </tr>
            </thead>
            <tbody>
              {list.worktrees.map((w) => (
                <tr
                  key={w.path}
                  class={w.path === wanted ? 'worktree wanted' : 'worktree'}
                  data-path={w.path}
                  aria-current={w.path === wanted ? 'true' : undefined}
                >
                  <td class="worktree-branch">
                    {w.branch || '（分离 HEAD）'}
                    {w.isMain && <span class="badge">主工作区</span>}
                    {w.dirty && <span class="badge warn">有未提交改动</span>}
                  </td>
                  <td>
                    <code>{w.head}</code>
                  </td>
                  <td class="worktree-path" title={w.path}>
                    {w.path}
                  </td>
                  <td class="actions">
                    {!w.isMain && (
                      <>
                        <Button
                          disabled={busy || !w.branch}
                          onClick={() => startEnding({ action: 'merge', worktree: w })}
                        >
                          合并并移除
                        </Button>
                        <Button disabled={busy} onClick={() => startEnding({ action: 'remove', worktree: w })}>
                          移除
                        </Button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {ending && (
            <InlineConfirm
              class="confirm-bar"
              label="确认"
              question={
                ending.action === 'merge'
                  ? `将分支「${ending.worktree.branch}」合并到「${list.currentBranch}」并移除 worktree？`
                  : `移除 worktree「${ending.worktree.branch || ending.worktree.path}」？`
              }
              confirmLabel={ending.action === 'merge' ? '确认合并' : '确认移除'}
              busy={busy}
              onConfirm={confirmEnding}
              onCancel={() => setEnding(null)}
            >
              {ending.action === 'remove' && (
                <label>
                  <input type="checkbox" checked={force} onChange={(e) => setForce(e.currentTarget.checked)} />
                  强制移除
                </label>
              )}
              <label>
                <input
                  type="checkbox"
                  checked={deleteBranch}
                  onChange={(e) => setDeleteBranch(e.currentTarget.checked)}
                />
                同时删除分支
              </label>
            </InlineConfirm>
          )}
          {outcomeLine}
          <form class="worktree-create" onSubmit={create}>
            <Input aria-label="分支名" placeholder="分支名" value={branch} onInput={(e) => setBranch(e.currentTarget.value)} />
            <Input
              aria-label="基线"
              placeholder="基线（可选，默认 HEAD）"
              value={baseRef}
              onInput={(e) => setBaseRef(e.currentTarget.value)}
            />
            <Button type="submit" disabled={busy}>
              创建 worktree
            </Button>
          </form>
        </>
      )}
      {!(list && list.isGitRepo) && outcomeLine}
    </section>
  );
}
