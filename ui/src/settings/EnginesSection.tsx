import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { useAction } from '../lib/useAction';
import {
  agyEnvConflicts,
  agyPathInfo,
  agyPathTest,
  agyUpdate,
  cliEngines,
  cliSetPath,
  type AgyPathInfo,
  type CliEngineInfo,
  type EngineId,
} from './api';
import { agySourceLabel, PINNABLE, pinOf, type Pin } from './engines';
import { Button, Input } from '../lib/controls';

type Job = { state: 'idle' } | { state: 'running' } | { state: 'done'; text: string } | { state: 'failed'; error: string };

// Runs one backend call at a time and keeps its last outcome.
function useJob(): [Job, (work: () => Promise<string>) => Promise<boolean>] {
  const [job, setJob] = useState<Job>({ state: 'idle' });
  async function run(work: () => Promise<string>): Promise<boolean> {
    setJob({ state: 'running' });
    try {
      setJob({ state: 'done', text: await work() });
      return true;
    } catch (e) {
      setJob({ state: 'failed', error: errorText(e) });
      return false;
    }
  }
  return [job, run];
}

interface Latest<T> {
  value: T | null; // the last answer, kept while a later call runs and when it fails
  error: string | null; // why the latest call failed
  running: boolean;
  run: (work: () => Promise<T>) => Promise<void>;
}

// For calls that may overlap: only the latest one's answer or error is shown; an earlier one may
// arrive after it and is dropped.
function useLatest<T>(): Latest<T> {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const seq = useRef(0);
  async function run(work: () => Promise<T>) {
    const mine = ++seq.current;
    setRunning(true);
    try {
      const answer = await work();
      if (mine !== seq.current) return;
      setValue(answer);
      setError(null);
    } catch (e) {
      if (mine === seq.current) setError(errorText(e));
    } finally {
      if (mine === seq.current) setRunning(false);
    }
  }
  return { value, error, running, run };
}

// The three agent CLIs as the backend finds them. `agyPath` is the stored setting: the agy
// entry follows it, so a saved change detects again. Detection runs on the backend's worker and
// can take seconds; the page stays usable and shows the previous list until the answer comes.
export function EnginesSection({ agyPath }: { agyPath: string }) {
  const engines = useLatest<CliEngineInfo[]>();
  const pathInfo = useLatest<AgyPathInfo>();
  const [conflicts, setConflicts] = useState<string[]>([]);
  const detect = () => engines.run(cliEngines);

  useEffect(() => {
    void pathInfo.run(agyPathInfo);
    void detect();
  }, [agyPath]);

  useEffect(() => {
    agyEnvConflicts().then(setConflicts, () => setConflicts([]));
  }, []);

  return (
    <section class="settings-group engines" aria-label="执行引擎">
      <h2>执行引擎</h2>
      <div class="engines-toolbar">
        <Button class="engines-detect" disabled={engines.running} onClick={() => void detect()}>
          重新检测
        </Button>
        {engines.running && (
          <span class="muted" role="status">
            正在检测执行引擎…
          </span>
        )}
      </div>
      {engines.error && <ErrorAlert>{engines.error}</ErrorAlert>}
      {engines.value?.map((engine) => (
        <EngineCard key={engine.id} engine={engine}>
          {engine.id === 'agy' && (
            <AgyTools pathInfo={pathInfo.value} pathInfoError={pathInfo.error} conflicts={conflicts} onUpdated={() => void detect()} />
          )}
          {PINNABLE.includes(engine.id) && (
            <PinEditor id={engine.id} name={engine.name} pin={pinOf(engine)} onChanged={() => void detect()} />
          )}
        </EngineCard>
      ))}
    </section>
  );
}

function EngineCard({ engine, children }: { engine: CliEngineInfo; children: ComponentChildren }) {
  return (
    <div class="engine" data-engine={engine.id} data-available={String(engine.available)}>
      <h3>
        <span class="engine-name">{engine.name}</span>
        <span class={engine.available ? 'engine-badge ok' : 'engine-badge off'}>{engine.available ? '可用' : '不可用'}</span>
      </h3>
      <dl class="readonly-list engine-facts">
        <dt>路径</dt>
        <dd class="engine-path">{engine.path || '—'}</dd>
        <dt>版本</dt>
        <dd class="engine-version">{engine.version ?? '—'}</dd>
        <dt>说明</dt>
        <dd class="engine-detail">{engine.detail}</dd>
      </dl>
      {children}
    </div>
  );
}

function pinText(pin: Pin): string {
  switch (pin.state) {
    case 'none':
      return '未指定，自动检测';
    case 'pinned':
      return `已指定：${pin.path}`;
    case 'invalid':
      return `已指定但不可用：${pin.path}`;
  }
}

// The pin of Codex or Claude Code in cli-engines.json. The backend checks the path and says why
// it refuses one; a blank path clears the pin.
function PinEditor({ id, name, pin, onChanged }: { id: EngineId; name: string; pin: Pin; onChanged: () => void }) {
  // null: untouched, the field shows the current pin.
  const [text, setText] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  const value = text ?? (pin.state === 'none' ? '' : pin.path);
  const fieldId = `engine-${id}-pin`;

  const apply = (path: string) =>
    run(async () => {
      await cliSetPath(id, path);
      // What the backend stored, until the detection that follows shows it as the pin.
      setText(path.trim());
      onChanged();
    });

  return (
    <div class="engine-pin">
      <div class="setting-row">
        <label for={fieldId}>手动指定路径</label>
        <div class="engine-pin-controls">
          <Input
            id={fieldId}
            name={fieldId}
            type="text"
            spellcheck={false}
            aria-label={`${name} 可执行文件路径`}
            placeholder="可执行文件的完整路径"
            value={value}
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              // Enter here means this path, not the settings form around it.
              if (e.key !== 'Enter') return;
              e.preventDefault();
              if (!busy) void apply(value);
            }}
          />
          <Button disabled={busy} onClick={() => void apply(value)}>
            保存路径
          </Button>
          <Button disabled={busy || pin.state === 'none'} onClick={() => void apply('')}>
            清除
          </Button>
        </div>
        <p class="hint engine-pin-state">{busy ? '正在保存…' : pinText(pin)}</p>
      </div>
      {error && <ErrorAlert>{error}</ErrorAlert>}
    </div>
  );
}

function JobOutcome({ job, running }: { job: Job; running: string }) {
  switch (job.state) {
    case 'idle':
      return null;
    case 'running':
      return (
        <p class="muted engine-progress" role="status">
          {running}
        </p>
      );
    case 'done':
      return (
        <pre class="engine-result" role="status">
          {job.text}
        </pre>
      );
    case 'failed':
      return <ErrorAlert>{job.error}</ErrorAlert>;
  }
}

function AgyTools({
  pathInfo,
  pathInfoError,
  conflicts,
  onUpdated,
}: {
  pathInfo: AgyPathInfo | null;
  pathInfoError: string | null;
  conflicts: string[];
  onUpdated: () => void;
}) {
  const [test, runTest] = useJob();
  const [update, runUpdate] = useJob();

  return (
    <div class="engine-agy">
      <dl class="readonly-list">
        <dt>当前使用</dt>
        <dd class="agy-path-info" data-source={pathInfo?.source}>
          {pathInfoError ?? (pathInfo ? `${pathInfo.display}（${agySourceLabel(pathInfo.source)}）` : '—')}
        </dd>
      </dl>
      <p class="hint">在上方「agy 可执行文件」中指定路径，保存设置后生效。</p>
      <div class="engine-job" data-job="test">
        <Button disabled={test.state === 'running'} onClick={() => void runTest(agyPathTest)}>
          测试 agy
        </Button>
        <JobOutcome job={test} running="正在运行 agy --version…" />
      </div>
      <div class="engine-job" data-job="update">
        <Button
          disabled={update.state === 'running'}
          onClick={() => {
            void runUpdate(agyUpdate).then((ok) => {
              // A new executable has a new version to show.
              if (ok) onUpdated();
            });
          }}
        >
          更新 agy
        </Button>
        <JobOutcome job={update} running="正在更新 agy…" />
      </div>
      {conflicts.length > 0 && (
        <dl class="readonly-list engine-conflicts">
          <dt>环境变量冲突</dt>
          <dd>
            <ul class="plain-list">
              {conflicts.map((name) => (
                <li key={name}>
                  <code>{name}</code>
                </li>
              ))}
            </ul>
            <p class="hint">应用的环境中设置了这些变量，它们会传给应用启动的 CLI。</p>
          </dd>
        </dl>
      )}
    </div>
  );
}
