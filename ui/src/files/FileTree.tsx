import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import { baseName, isWithin, joinPath, parentOf } from '../lib/path';
import { useAsyncEffect } from '../lib/useAsyncLoad';
import { createEntry, deleteEntry, listDir, renameEntry, type FsEntry } from './api';
import { Button, InlineConfirm, Input } from '../lib/controls';

interface Props {
  root: string;
  revision: number; // moves when the folder changed on disk
  selected: FsEntry | null;
  onSelect: (entry: FsEntry | null) => void;
}

type Editing = { mode: 'file' | 'folder'; dir: string } | { mode: 'rename'; entry: FsEntry };

const INVALID_NAME = '名称不合法';

// Kept out of the tree, as file managers and editors do: git's own store is nothing to browse.
const HIDDEN_NAMES: ReadonlySet<string> = new Set(['.git']);
const visible = (entries: FsEntry[]) => entries.filter((e) => !HIDDEN_NAMES.has(e.name));

function validName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\]/.test(name);
}

// Keys of `set` below `from` moved below `to` (or dropped when `to` is null).
function movedKeys(set: Set<string>, from: string, to: string | null): Set<string> {
  const out = new Set<string>();
  for (const key of set) {
    if (!isWithin(from, key)) out.add(key);
    else if (to !== null) out.add(to + key.slice(from.length));
  }
  return out;
}

// The project's folders as a tree, opened folder by folder, with the file actions above it.
export function FileTree({ root, revision, selected, onSelect }: Props) {
  const [listings, setListings] = useState<Record<string, FsEntry[]>>({});
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [rootError, setRootError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  // Whatever an action did on disk, the tree is listed again.
  const { busy, error: actionError, setError: setActionError, run } = useAction(() => setReload((n) => n + 1));
  const [editing, setEditing] = useState<Editing | null>(null);
  const [name, setName] = useState('');
  const [confirming, setConfirming] = useState<FsEntry | null>(null);
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  // A new project starts closed.
  useEffect(() => {
    setListings({});
    setExpanded(new Set());
    setEditing(null);
    setConfirming(null);
    setActionError(null);
  }, [root]);

  useAsyncEffect(
    () => {
      const folders = [root, ...[...expandedRef.current].filter((f) => f !== root && isWithin(root, f))];
      return Promise.all(folders.map((f) => listDir(f).then((entries) => ({ f, entries }), (error) => ({ f, error }))));
    },
    {
      // Each folder's failure is handled here; the listing as a whole does not fail.
      ready: (results) => {
        const next: Record<string, FsEntry[]> = {};
        const gone: string[] = [];
        for (const r of results) {
          if ('entries' in r) next[r.f] = r.entries;
          else if (r.f === root) setRootError(errorText(r.error));
          else gone.push(r.f);
        }
        if (next[root]) setRootError(null);
        setListings(next);
        // What was selected may have gone from disk meanwhile.
        const chosen = selectedRef.current;
        const siblings = chosen && next[parentOf(chosen.path)];
        if (chosen && siblings && !siblings.some((e) => e.path === chosen.path)) onSelect(null);
        if (gone.length) setExpanded((old) => new Set([...old].filter((k) => !gone.includes(k))));
      },
    },
    [root, revision, reload],
  );

  const toggle = (entry: FsEntry) => {
    if (expanded.has(entry.path)) {
      setExpanded((old) => movedKeys(old, entry.path, null));
      return;
    }
    setExpanded((old) => new Set(old).add(entry.path));
    listDir(entry.path).then(
      (entries) => setListings((old) => ({ ...old, [entry.path]: entries })),
      (error) => setActionError(errorText(error)),
    );
  };

  const targetDir = selected ? (selected.isDir ? selected.path : parentOf(selected.path)) : root;

  const startEditing = (next: Editing) => {
    setActionError(null);
    setConfirming(null);
    setEditing(next);
    setName(next.mode === 'rename' ? next.entry.name : '');
  };

  const submit = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (!editing || busy) return;
    const wanted = name.trim();
    if (editing.mode !== 'rename' && !validName(wanted)) {
      setActionError(INVALID_NAME);
      return;
    }
    run(async () => {
      if (editing.mode === 'rename') {
        const old = editing.entry;
        const newPath = await renameEntry(old.path, name);
        setExpanded((set) => movedKeys(set, old.path, newPath));
        if (selected && isWithin(old.path, selected.path)) {
          const path = newPath + selected.path.slice(old.path.length);
          onSelect({ ...selected, path, name: baseName(path) });
        }
      } else {
        const path = joinPath(editing.dir, wanted);
        const isDir = editing.mode === 'folder';
        await createEntry(path, isDir);
        if (editing.dir !== root) setExpanded((set) => new Set(set).add(editing.dir));
        onSelect({ name: wanted, path, isDir, size: 0, mtimeMs: 0 });
      }
      setEditing(null);
    });
  };

  const remove = (entry: FsEntry) =>
    run(async () => {
      await deleteEntry(entry.path);
      setConfirming(null);
      setExpanded((set) => movedKeys(set, entry.path, null));
      if (selected && isWithin(entry.path, selected.path)) onSelect(null);
    });

  const rows = (dir: string, depth: number): JSX.Element[] =>
    visible(listings[dir] ?? []).flatMap((entry) => {
      const open = entry.isDir && expanded.has(entry.path);
      const row = (
        <div
          key={entry.path}
          class={`tree-row${selected?.path === entry.path ? ' selected' : ''}`}
          role="treeitem"
          aria-selected={selected?.path === entry.path}
          aria-expanded={entry.isDir ? open : undefined}
          data-path={entry.path}
          title={entry.path}
          style={{ paddingLeft: `${8 + depth * 14}px` }}
          onClick={() => {
            onSelect(entry);
            if (entry.isDir) toggle(entry);
          }}
        >
          <span class="tree-icon">{entry.isDir ? (open ? '▾' : '▸') : ''}</span>
          <span class={entry.isDir ? 'tree-name folder' : 'tree-name'}>{entry.name}</span>
        </div>
      );
      return open ? [row, ...rows(entry.path, depth + 1)] : [row];
    });

  const top = rows(root, 0);
  return (
    <section class="file-tree" aria-label="文件">
      <div class="toolbar">
        <Button disabled={busy} onClick={() => startEditing({ mode: 'file', dir: targetDir })}>
          新建文件
        </Button>
        <Button disabled={busy} onClick={() => startEditing({ mode: 'folder', dir: targetDir })}>
          新建文件夹
        </Button>
        <Button
          disabled={busy || !selected}
          onClick={() => selected && startEditing({ mode: 'rename', entry: selected })}
        >
          重命名
        </Button>
        <Button
          disabled={busy || !selected}
          onClick={() => {
            setEditing(null);
            setActionError(null);
            setConfirming(selected);
          }}
        >
          删除
        </Button>
        <Button disabled={busy} onClick={() => setReload((n) => n + 1)}>
          刷新
        </Button>
      </div>
      {editing && (
        <form class="name-form" onSubmit={submit}>
          <label>
            {editing.mode === 'file' ? '新文件名' : editing.mode === 'folder' ? '新文件夹名' : '新名称'}
            <Input
              aria-label="名称"
              value={name}
              autoFocus
              onInput={(e) => setName(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Escape' && setEditing(null)}
            />
          </label>
          <Button type="submit" disabled={busy}>
            确定
          </Button>
          <Button onClick={() => setEditing(null)}>
            取消
          </Button>
        </form>
      )}
      {confirming && (
        <InlineConfirm
          class="confirm-bar"
          label="确认删除"
          question={`将「${confirming.name}」移到回收站？`}
          confirmLabel="移到回收站"
          busy={busy}
          onConfirm={() => remove(confirming)}
          onCancel={() => setConfirming(null)}
        />
      )}
      {actionError && <ErrorAlert>{actionError}</ErrorAlert>}
      {rootError ? (
        <ErrorAlert>{rootError}</ErrorAlert>
      ) : (
        // A tree only once it has rows: assistive technology expects items in one.
        <div class="tree" role={top.length > 0 ? 'tree' : undefined} aria-label={top.length > 0 ? '项目文件' : undefined}>
          {listings[root] && visible(listings[root]).length === 0 && <p class="muted">空文件夹</p>}
          {top}
        </div>
      )}
    </section>
  );
}
