import { useState } from 'preact/hooks';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { gitDiff, type DiffFile } from './api';
import { Button, EmptyState } from '../lib/controls';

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
  const [reload, setReload] = useState(0);
  const loaded = useAsyncLoad(() => gitDiff(projectPath), [projectPath, revision, reload]);

  return (
    <section class="diff-view" aria-label="变更">
      <div class="toolbar">
        <Button onClick={() => setReload((n) => n + 1)}>
          刷新
        </Button>
        {loaded.state === 'ready' && loaded.value.isGitRepo && (
          <span class="muted">{loaded.value.files.length} 个文件有改动</span>
        )}
      </div>
      {loaded.state === 'loading' && <p class="muted">正在读取改动…</p>}
      {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
      {loaded.state === 'ready' && !loaded.value.isGitRepo && (
        <div class="notice">
          不是 Git 仓库
          {loaded.value.error && <div class="muted">{loaded.value.error}</div>}
        </div>
      )}
      {loaded.state === 'ready' && loaded.value.isGitRepo && (
        <>
          {loaded.value.noHead && <p class="notice">仓库尚无提交，显示已暂存的改动</p>}
          {loaded.value.files.length === 0 && <EmptyState title="工作区没有改动" />}
          {loaded.value.files.map((file) => (
            <FileDiff key={file.path} file={file} />
          ))}
        </>
      )}
    </section>
  );
}
