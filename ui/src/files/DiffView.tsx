import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { gitDiff, type DiffFile, type GitDiff } from './api';

type Loaded =
  | { state: 'loading' }
  | { state: 'ready'; diff: GitDiff }
  | { state: 'failed'; error: string };

function status(file: DiffFile): string | null {
  if (file.isNew) return '新增';
  if (file.isDeleted) return '删除';
  if (file.oldPath !== null) return '重命名';
  return null;
}

function FileDiff({ file }: { file: DiffFile }) {
  const label = status(file);
  return (
    <article class="diff-file" data-path={file.path}>
      <header class="diff-file-head">
        {label && <span class="badge">{label}</span>}
        <span class="diff-path">{file.oldPath !== null ? `${file.oldPath} → ${file.path}` : file.path}</span>
        <span class="diff-count add">+{file.added}</span>
        <span class="diff-count del">−{file.deleted}</span>
      </header>
      {file.isBinary && <p class="notice">二进制文件</p>}
      {file.hunks.map((hunk, h) => (
        <table class="diff-hunk" key={h}>
          <thead>
            <tr>
              <th colSpan={3} class="hunk-header">
                {hunk.header}
              </th>
            </tr>
          </thead>
          <tbody>
            {hunk.lines.map((line, n) => (
              <tr key={n} class={`diff-line ${line.kind}`}>
                <td class="line-no">{line.oldLine ?? ''}</td>
                <td class="line-no">{line.newLine ?? ''}</td>
                <td class="line-text">
                  <span class="marker">{line.kind === 'add' ? '+' : line.kind === 'del' ? '−' : ' '}</span>
                  <span class="line-content">{line.content}</span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ))}
      {file.truncated && <p class="notice">改动过大，只显示了一部分</p>}
    </article>
  );
}

// What changed in the project's work tree against its last commit; read again with `revision`.
export function DiffView({ projectPath, revision }: { projectPath: string; revision: number }) {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let alive = true;
    gitDiff(projectPath).then(
      (diff) => alive && setLoaded({ state: 'ready', diff }),
      (error) => alive && setLoaded({ state: 'failed', error: errorText(error) }),
    );
    return () => {
      alive = false;
    };
  }, [projectPath, revision, reload]);

  return (
    <section class="diff-view" aria-label="变更">
      <div class="toolbar">
        <button type="button" onClick={() => setReload((n) => n + 1)}>
          刷新
        </button>
        {loaded.state === 'ready' && loaded.diff.isGitRepo && (
          <span class="muted">{loaded.diff.files.length} 个文件有改动</span>
        )}
      </div>
      {loaded.state === 'loading' && <p class="muted">正在读取改动…</p>}
      {loaded.state === 'failed' && (
        <div class="error" role="alert">
          {loaded.error}
        </div>
      )}
      {loaded.state === 'ready' && !loaded.diff.isGitRepo && (
        <div class="notice">
          不是 Git 仓库
          {loaded.diff.error && <div class="muted">{loaded.diff.error}</div>}
        </div>
      )}
      {loaded.state === 'ready' && loaded.diff.isGitRepo && (
        <>
          {loaded.diff.noHead && <p class="notice">仓库尚无提交，显示已暂存的改动</p>}
          {loaded.diff.files.length === 0 && <p class="muted">工作区没有改动</p>}
          {loaded.diff.files.map((file) => (
            <FileDiff key={file.path} file={file} />
          ))}
        </>
      )}
    </section>
  );
}
