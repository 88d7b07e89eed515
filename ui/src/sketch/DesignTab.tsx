import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, openDialog } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { formatElapsed } from '../lib/format';
import '../lib/spinner.css';
import { useNow } from '../lib/useNow';
import { useCurrentProject } from '../state/project';
import { sketchEnv, sketchGenerate, sketchInspect, sketchShoot } from './api';
import type { SketchArtboard, SketchEnv, SketchGenerateResult, SketchInspectResult, SketchShootResult } from './api';
import { PublishPanel } from './PublishPanel';
import { holdPreview } from './previewUse';
import { Button, EmptyState, Input, Toolbar } from '../lib/controls';

const PLAYWRIGHT_HINT = 'pip install playwright && python3 -m playwright install chromium';
const DEVICE_LABELS: Record<string, string> = { phone: '手机', tablet: '平板', pc: 'PC' };

// The boards a generation starts from: all not suggested for skipping, or all when every one is.
export function preselectedBoards(boards: SketchArtboard[]): Set<number> {
  const kept = boards.filter((b) => !b.suggestedSkip);
  return new Set((kept.length > 0 ? kept : boards).map((b) => b.index));
}

// Where the backend looks for the conversion skill and the templates, the project's places first.
export const SKILL_PLACES = '<项目>/.agents/skills/sketch-to-web/ 或 ~/.gemini/config/skills/sketch-to-web/';
export const TEMPLATE_PLACES = '<项目>/原型聚合页-html+vue/原型聚合页-html（或 -vue）/ 或 ~/.gemini/config/templates/原型聚合页-html（或 -vue）/，须含 index.html';

// The design conversion: the toolchain, a design file's artboards, its pages generated and
// previewed on their hub page, and their screenshots.
export function DesignTab() {
  const project = useCurrentProject();
  const [env, setEnv] = useState<SketchEnv | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [inspected, setInspected] = useState<SketchInspectResult | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [title, setTitle] = useState('');
  const [outDir, setOutDir] = useState('');
  const [inspecting, setInspecting] = useState(false);
  const [generating, setGenerating] = useState<number | null>(null);
  const [generated, setGenerated] = useState<SketchGenerateResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const pickButton = useRef<HTMLButtonElement>(null);
  const titleField = useRef<HTMLInputElement>(null);
  // The shown generation holds its preview server, as a mounted prototype does.
  const held = useRef<(() => void) | null>(null);

  // A new detection also clears what an earlier attempt failed on: the next pick says it again if
  // it still holds.
  const detect = () => {
    setEnvError(null);
    setError(null);
    sketchEnv(project).then(setEnv, (e) => setEnvError(errorText(e)));
  };
  useEffect(detect, [project]);
  useEffect(() => () => held.current?.(), []);

  const pick = async () => {
    setError(null);
    let path: string | null;
    try {
      path = await openDialog({ title: '选择 .sketch 设计稿' });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (path === null) return;
    setInspecting(true);
    try {
      const result = await sketchInspect(path, project);
      setInspected(result);
      setSelected(preselectedBoards(result.artboards));
      setTitle((t) => t || result.fileName.replace(/\.sketch$/i, ''));
      setTimeout(() => titleField.current?.focus());
    } catch (e) {
      setError(errorText(e));
      setTimeout(() => pickButton.current?.focus());
    } finally {
      setInspecting(false);
    }
  };

  const generate = async () => {
    if (!inspected) return;
    setError(null);
    setGenerating(Date.now());
    try {
      const result = await sketchGenerate({
        srcPath: inspected.srcPath,
        selectedIndices: inspected.artboards.filter((b) => selected.has(b.index)).map((b) => b.index),
        title: title.trim(),
        outDir: outDir.trim(),
        projectPath: project,
      });
      const release = holdPreview(result.previewPort);
      held.current?.();
      held.current = release;
      setGenerated(result);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setGenerating(null);
    }
  };

  const toggle = (index: number) =>
    setSelected((s) => {
      const next = new Set(s);
      if (!next.delete(index)) next.add(index);
      return next;
    });
  const busy = inspecting || generating !== null;
  const ready = env !== null && env.pythonOk && env.skillOk;
  // The pick takes the keyboard once the toolchain lets it work.
  useLayoutEffect(() => {
    if (ready) pickButton.current?.focus();
  }, [ready]);

  return (
    <section class="sketch-design" aria-label="设计稿">
      <Toolchain env={env} error={envError} onDetect={detect} />
      <Toolbar class="sketch-actions">
        <Button controlRef={pickButton} kind="primary" disabled={busy || !ready} onClick={() => void pick()}>
          选择 .sketch 文件
        </Button>
        {env !== null && !ready && <span class="muted">先补齐上方缺失的 Python 与技能目录，再选择设计稿。</span>}
        {inspecting && (
          <span class="sketch-progress" role="status">
            <span class="spinner" aria-hidden="true" />
            正在盘点设计稿…
          </span>
        )}
        {inspected && <span class="sketch-file">{inspected.srcPath}</span>}
      </Toolbar>
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      {inspected && (
        <>
          <Artboards boards={inspected.artboards} selected={selected} onToggle={toggle} disabled={busy} />
          <Statistics result={inspected} />
          <div class="sketch-generate-form">
            <label class="sketch-field">
              <span>标题</span>
              <Input controlRef={titleField} value={title} disabled={busy} onInput={(e) => setTitle(e.currentTarget.value)} />
            </label>
            <label class="sketch-field">
              <span>输出目录</span>
              <Input
                value={outDir}
                disabled={busy}
                placeholder={project ? `${project}/产出/prototype-…` : '留空则放在应用数据目录'}
                onInput={(e) => setOutDir(e.currentTarget.value)}
              />
            </label>
            <div class="sketch-form-actions">
              <Button
                kind="primary"
                disabled={busy || selected.size === 0}
                onClick={() => void generate()}
              >
                生成
              </Button>
              <span class="muted">已选 {selected.size} / {inspected.artboards.length} 个画板</span>
              {generating !== null && <Elapsed since={generating} />}
            </div>
          </div>
        </>
      )}
      {generated && <Generated key={generated.indexUrl} result={generated} project={project} />}
    </section>
  );
}

function Toolchain({ env, error, onDetect }: { env: SketchEnv | null; error: string | null; onDetect: () => void }) {
  if (error !== null) return <ErrorAlert>{error}</ErrorAlert>;
  if (env === null) return <p class="muted">正在检测工具链…</p>;
  const mark = (ok: boolean) => <span class={ok ? 'sketch-ok' : 'sketch-missing'}>{ok ? '可用' : '缺失'}</span>;
  return (
    <dl class="sketch-toolchain" aria-label="工具链">
      <dt>Python</dt>
      <dd class="sketch-python">
        {mark(env.pythonOk)} {env.pythonOk ? `${env.pythonVersion}（${env.pythonBin}）` : '未检测到 Python 3，请先安装 python3'}
      </dd>
      <dt>Playwright</dt>
      <dd class="sketch-playwright">
        {mark(env.playwrightOk)}{' '}
        {env.playwrightOk ? '已安装' : <>未安装，截图自检前请运行 <code>{PLAYWRIGHT_HINT}</code></>}
      </dd>
      <dt>技能目录</dt>
      <dd class="sketch-skill">
        {mark(env.skillOk)}{' '}
        {env.skillOk ? env.skillDir : <>未找到 sketch-to-web 技能目录（需含 scripts/sketch_dump.py 和 scripts/gen_html.py），请在「Skills」中导入，或放到 <code>{SKILL_PLACES}</code></>}
      </dd>
      <dt>原型模板</dt>
      <dd class="sketch-templates">
        HTML {mark(env.htmlTemplateOk)} · Vue {mark(env.vueTemplateOk)}
        {(!env.htmlTemplateOk || !env.vueTemplateOk) && <> · 缺失的模板放到 <code>{TEMPLATE_PLACES}</code></>}
        <Button class="sketch-redetect" onClick={onDetect}>
          重新检测
        </Button>
      </dd>
    </dl>
  );
}

function Artboards({
  boards,
  selected,
  onToggle,
  disabled,
}: {
  boards: SketchArtboard[];
  selected: Set<number>;
  onToggle: (index: number) => void;
  disabled: boolean;
}) {
  if (boards.length === 0) return <EmptyState title="设计稿里没有画板。" />;
  return (
    <table class="sketch-boards" aria-label="画板">
      <thead>
        <tr>
          <th>生成</th>
          <th>画板</th>
          <th>页面</th>
          <th>尺寸</th>
          <th>设备</th>
          <th>长页</th>
          <th>建议跳过</th>
        </tr>
      </thead>
      <tbody>
        {boards.map((b) => (
          <tr key={b.index} class={b.suggestedSkip ? 'sketch-board skipped' : 'sketch-board'}>
            <td>
              <input
                type="checkbox"
                aria-label={b.name}
                checked={selected.has(b.index)}
                disabled={disabled}
                onChange={() => onToggle(b.index)}
              />
            </td>
            <td>{b.name}</td>
            <td>{b.page}</td>
            <td>
              {Math.round(b.width)}×{Math.round(b.height)}
            </td>
            <td>{DEVICE_LABELS[b.deviceKind] ?? b.deviceKind}</td>
            <td>{b.isLongPage ? '长页' : ''}</td>
            <td class="sketch-skip-reason">{b.skipReason}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Statistics({ result }: { result: SketchInspectResult }) {
  const counts = (m: Record<string, number>) =>
    Object.entries(m)
      .map(([k, v]) => `${k} ${v}`)
      .join('、') || '无';
  return (
    <details class="sketch-stats" open={result.warnings.length > 0}>
      <summary>
        统计{result.warnings.length > 0 && <span class="sketch-warn-count">（{result.warnings.length} 条提醒）</span>}
      </summary>
      {result.warnings.length > 0 && (
        <ul class="sketch-warnings" aria-label="提醒">
          {result.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      <dl class="sketch-facts">
        <dt>格式版本</dt>
        <dd>
          {result.version || '—'}（{result.appVersion || '—'}）
        </dd>
        <dt>图片</dt>
        <dd>{result.imageCount}</dd>
        <dt>蒙版 / 旋转 / 隐藏</dt>
        <dd>
          {result.maskedCount} / {result.rotatedCount} / {result.invisibleCount}
        </dd>
        <dt>图层类</dt>
        <dd>{counts(result.classes)}</dd>
        <dt>字体</dt>
        <dd>{counts(result.fonts)}</dd>
        <dt>颜色</dt>
        <dd class="sketch-colors">
          {result.colors.length === 0
            ? '无'
            : result.colors.map((c) => (
                <span key={c.color} class="sketch-swatch">
                  <i style={{ background: c.color }} />
                  {c.color} ×{c.count}
                </span>
              ))}
        </dd>
        <dt>字号</dt>
        <dd>{result.fontSizes.map((s) => `${s.size ?? '—'}px ×${s.count}`).join('、') || '无'}</dd>
      </dl>
    </details>
  );
}

function Elapsed({ since }: { since: number }) {
  const now = useNow();
  return (
    <span class="sketch-progress" role="status">
      <span class="spinner" aria-hidden="true" />
      正在生成，已用时 <span class="sketch-elapsed">{formatElapsed(now - since)}</span>
    </span>
  );
}

function Generated({ result, project }: { result: SketchGenerateResult; project: string | null }) {
  const [shown, setShown] = useState(result.indexUrl);
  const [width, setWidth] = useState('');
  const [height, setHeight] = useState('');
  const [shooting, setShooting] = useState<number | null>(null);
  const [shot, setShot] = useState<SketchShootResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shootButton = useRef<HTMLButtonElement>(null);
  // The next step after a generation is its self-check; the button takes the keyboard again
  // once a shot ends, since disabling it let the focus go.
  useLayoutEffect(() => shootButton.current?.focus(), [shooting === null]);
  const size = (text: string) => (text.trim() === '' ? null : Math.max(0, Math.floor(Number(text)) || 0));

  const shoot = async () => {
    setError(null);
    setShooting(Date.now());
    try {
      setShot(
        await sketchShoot({
          htmlDir: result.htmlDir,
          pages: result.pages.map((p) => p.file),
          outDir: result.outDir,
          width: size(width),
          height: size(height),
          projectPath: project,
        }),
      );
    } catch (e) {
      setError(errorText(e));
    } finally {
      setShooting(null);
    }
  };

  return (
    <div class="sketch-generated">
      <dl class="sketch-facts">
        <dt>输出目录</dt>
        <dd class="sketch-out-dir">{result.outDir}</dd>
        <dt>跳过画板</dt>
        <dd>{result.skippedNames.join('、') || '无'}</dd>
      </dl>
      {result.log && <pre class="sketch-log">{result.log}</pre>}
      <ul class="sketch-pages" aria-label="生成的页面">
        <li>
          <Button
            class={shown === result.indexUrl ? 'sketch-page-item selected' : 'sketch-page-item'}
            aria-pressed={shown === result.indexUrl}
            onClick={() => setShown(result.indexUrl)}
          >
            聚合页
          </Button>
        </li>
        {result.pages.map((p) => (
          <li key={p.file}>
            <Button
              class={shown === p.url ? 'sketch-page-item selected' : 'sketch-page-item'}
              aria-pressed={shown === p.url}
              onClick={() => setShown(p.url)}
            >
              <span>{p.title}</span>
              <span class="sketch-device">{p.file}</span>
            </Button>
          </li>
        ))}
      </ul>
      <iframe class="sketch-frame sketch-hub-frame" title="原型聚合页" src={shown} />
      <div class="sketch-shoot-row">
        <label class="sketch-field">
          <span>截图宽度</span>
          <Input type="number" min={320} max={1920} placeholder="430" value={width} onInput={(e) => setWidth(e.currentTarget.value)} />
        </label>
        <label class="sketch-field">
          <span>截图高度</span>
          <Input type="number" min={480} max={2400} placeholder="900" value={height} onInput={(e) => setHeight(e.currentTarget.value)} />
        </label>
        <Button controlRef={shootButton} disabled={shooting !== null} onClick={() => void shoot()}>
          截图自检
        </Button>
        {shooting !== null && (
          <span class="sketch-progress" role="status">
            <span class="spinner" aria-hidden="true" />
            正在截图…
          </span>
        )}
      </div>
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      {shot && <ShotReport shot={shot} />}
      <PublishPanel localDir={result.htmlDir} />
    </div>
  );
}

function ShotReport({ shot }: { shot: SketchShootResult }) {
  const lists: [string, string[]][] = [
    ['资源加载失败', shot.badResponses],
    ['页面 JS 异常', shot.pageErrors],
    ['截图失败', shot.failures],
  ];
  return (
    <div class="sketch-shots-report">
      <ul class="sketch-shots" aria-label="截图">
        {shot.shots.map((s) => (
          <li key={s.file}>
            <figure>
              <img src={s.url} alt={s.page} loading="lazy" />
              <figcaption>{s.page}</figcaption>
            </figure>
          </li>
        ))}
      </ul>
      {shot.shots.length === 0 && <EmptyState title="没有得到截图。" />}
      {lists.map(([label, items]) => (
        <section key={label} class="sketch-problems" aria-label={label}>
          <h3>
            {label}（{items.length}）
          </h3>
          {items.length === 0 ? (
            <p class="muted">无</p>
          ) : (
            <ul>
              {items.map((item, i) => (
                <li key={i}>{item}</li>
              ))}
            </ul>
          )}
        </section>
      ))}
    </div>
  );
}
