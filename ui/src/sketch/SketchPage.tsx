import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, openDialog } from '../bridge';
import { Button, PageHeading, Select, Toolbar } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { forgetKept, isString, readKept, writeKept } from '../lib/kept';
import { useAction } from '../lib/useAction';
import { useAsyncLoad } from '../lib/useAsyncLoad';
import { Tabs } from '../lib/Tabs';
import { useCurrentProject } from '../state/project';
import { checkPreview, initTemplate, mountDir, sketchEnv } from './api';
import { DesignTab, TEMPLATE_PLACES } from './DesignTab';
import type { PrototypePage, PrototypePreview } from './api';
import { PublishPanel } from './PublishPanel';
import { holdPreview } from './previewUse';
import './sketch.css';

const TABS = [
  ['prototype', '原型'],
  ['design', '设计稿'],
] as const;
type Tab = (typeof TABS)[number][0];

const KIND_LABELS: Record<PrototypePreview['kind'], string> = {
  'vue-dist': 'Vue 构建产物',
  'html-hub': 'HTML 原型',
  'vue-src': 'Vue 源码（需先构建）',
};

// The prototype workbench: prototype folders mounted or made from a template, their pages
// previewed, and published to a test server; design files converted into such folders.
export function SketchPage() {
  const [tab, setTab] = useState<Tab>('prototype');
  return (
    <div class="sketch-page">
      <PageHeading title="原型工作台" />
      <Tabs tabs={TABS} selected={tab} onSelect={setTab} />
      {tab === 'prototype' && <PrototypeTab />}
      {tab === 'design' && <DesignTab />}
    </div>
  );
}

// The folder last mounted or made here, kept while the window lives.
const MOUNTED_KEY = 'quelt.sketch.mounted';

function PrototypeTab() {
  const project = useCurrentProject();
  const [preview, setPreview] = useState<PrototypePreview | null>(null);
  const [kind, setKind] = useState<'html' | 'vue'>('html');
  const { busy, error, run: act } = useAction();
  const mountButton = useRef<HTMLButtonElement>(null);
  // The shown preview holds its server; a new one is held before the old one lets go, so that
  // mounting the same folder again keeps its server.
  const held = useRef<(() => void) | null>(null);
  const env = useAsyncLoad(() => sketchEnv(project), [project]);
  const templateOk = env.state !== 'ready' || (kind === 'vue' ? env.value.vueTemplateOk : env.value.htmlTemplateOk);
  useEffect(() => {
    mountButton.current?.focus();
    // The folder mounted before the page was left (or reloaded) is mounted again.
    const kept = readKept(MOUNTED_KEY, isString);
    if (kept !== undefined) {
      void run(() => mountDir(kept), () => forgetKept(MOUNTED_KEY));
    }
    return () => held.current?.();
  }, []);

  const run = (work: () => Promise<PrototypePreview | null>, failed?: () => void) =>
    act(async () => {
      const shown = await work().catch((e: unknown) => {
        failed?.();
        throw e;
      });
      if (shown) {
        const release = holdPreview(shown.previewPort);
        held.current?.();
        held.current = release;
        setPreview(shown);
      }
    });
  const mount = () =>
    run(async () => {
      const dir = await openDialog({ directory: true, title: '选择原型文件夹' });
      if (dir === null) return null;
      const shown = await mountDir(dir);
      writeKept(MOUNTED_KEY, dir);
      return shown;
    });
  const create = () =>
    run(async () => {
      const parent = await openDialog({ directory: true, title: '选择新原型的父目录' });
      if (parent === null) return null;
      const dest = `${parent.replace(/\/+$/, '')}/prototype-${kind}`;
      const shown = await initTemplate(kind, dest, project);
      writeKept(MOUNTED_KEY, dest);
      return shown;
    });

  return (
    <section class="sketch-prototype" aria-label="原型">
      <Toolbar class="sketch-actions">
        <Button controlRef={mountButton} kind="primary" disabled={busy} onClick={() => void mount()}>
          挂载文件夹
        </Button>
        <span class="sketch-create">
          <label for="sketch-template-kind">模板</label>
          <Select
            id="sketch-template-kind"
            value={kind}
            disabled={busy}
            onChange={(e) => setKind((e.target as HTMLSelectElement).value === 'vue' ? 'vue' : 'html')}
          >
            <option value="html">HTML（prototype-html）</option>
            <option value="vue">Vue（prototype-vue）</option>
          </Select>
          <Button disabled={busy || !templateOk} onClick={() => void create()}>
            从模板新建
          </Button>
        </span>
        {busy && <span class="muted">正在处理…</span>}
      </Toolbar>
      {!templateOk && (
        <p class="muted sketch-template-missing">
          未找到「原型聚合页-{kind}」模板，无法从模板新建。请把模板放到 <code>{TEMPLATE_PLACES}</code>。
        </p>
      )}
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      {preview === null ? (
        <p class="muted">挂载一个原型文件夹，或从模板新建一个。</p>
      ) : (
        <>
          <MountedPreview key={`${preview.serveDir}:${preview.previewPort}:${preview.indexUrl}`} preview={preview} />
          <PublishPanel localDir={preview.serveDir} />
        </>
      )}
    </section>
  );
}

function MountedPreview({ preview }: { preview: PrototypePreview }) {
  const [page, setPage] = useState<PrototypePage | null>(preview.pages[0] ?? null);
  const [shown, setShown] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const url = page?.url ?? preview.indexUrl;
  useEffect(() => {
    let current = true;
    setShown(null);
    setError(null);
    // A server whose folder moved or lost its index would show something else than was mounted.
    checkPreview(preview.serveDir, preview.previewPort).then(
      () => current && setShown(url),
      (e) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [url]);

  return (
    <div class="sketch-mounted">
      <dl class="sketch-facts">
        <dt>标题</dt>
        <dd class="sketch-title">{preview.title}</dd>
        <dt>类型</dt>
        <dd>{KIND_LABELS[preview.kind] ?? preview.kind}</dd>
        <dt>端口</dt>
        <dd class="sketch-port">{preview.previewPort}</dd>
        <dt>目录</dt>
        <dd class="sketch-dir">{preview.serveDir}</dd>
      </dl>
      {preview.pages.length === 0 ? (
        <p class="muted">pages 目录下没有页面，显示入口页。</p>
      ) : (
        <ul class="sketch-pages" aria-label="页面">
          {preview.pages.map((p) => (
            <li key={p.file}>
              <Button
                class={p.file === page?.file ? 'sketch-page-item selected' : 'sketch-page-item'}
                aria-pressed={p.file === page?.file}
                onClick={() => setPage(p)}
              >
                <span>{p.title}</span>
                <span class="sketch-device">{p.deviceKind === 'pc' ? 'PC' : '手机'}</span>
              </Button>
            </li>
          ))}
        </ul>
      )}
      {error !== null && <ErrorAlert>{error}</ErrorAlert>}
      <div class="sketch-stage">
        <div class="sketch-stage-bar">
          <span>{page ? `${page.title} · ${page.width}x${page.height}` : '入口页'}</span>
          <Button disabled={shown === null} onClick={() => shown && window.open(shown, '_blank')}>
            新窗口打开
          </Button>
        </div>
        {shown !== null && (
          <iframe
            class="sketch-frame"
            title={page ? page.title : preview.title}
            src={shown}
            style={page ? { width: `${page.width}px`, height: `${page.height}px` } : undefined}
          />
        )}
      </div>
    </div>
  );
}
