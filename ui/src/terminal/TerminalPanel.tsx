import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ArrowRightLeft, Eye, Plus, Sparkles, X } from 'lucide-preact';
import { Button, IconButton, ToolbarGroup } from '../lib/controls';
import { isBoolean, isString, useKeptState } from '../lib/kept';
import { HandoffStart } from '../accounts/HandoffStart';
import { EngineeringPanel } from '../engineering/EngineeringPanel';
import { ModelPicker } from '../models/ModelPicker';
import { PreviewChooser } from '../preview/PreviewChooser';
import { PromptOptimizerPanel } from '../prompt_opt/PromptOptimizerPanel';
import { useCurrentProject } from '../state/project';
import { useColorScheme } from '../state/theme';
import { StatusBadge } from '../status/StatusBadge';
import type { Engine } from './api';
import { terminalEnded } from './registry';
import { TerminalView } from '../pages';
import { FOCUS_CYCLE_HINT, installFocusCycle } from './focusCycle';
import { closeTab, ENGINE_LABELS, focusTerminal, openTab, showTab, tabName, useTerminalTabs, type TerminalTab } from './tabs';
import './terminal.css';

const ENGINES: Engine[] = ['agy', 'codex', 'claude'];

// The tab opens once the terminal's code is there (at once when it is, as it nearly always is by
// then), so that its first render takes the keys typed right after the click.
function newTab(project: string, engine: Engine, model: string) {
  const open = () => {
    openTab(project, engine, undefined, model);
  };
  TerminalView.preload().then(open, open);
}

// The current project's terminal tabs. Every open tab stays mounted, also while another project
// or page is shown, so that its terminal keeps its screen and its process keeps running.
export function TerminalPanel({ shown }: { shown: boolean }) {
  const project = useCurrentProject();
  const tabs = useTerminalTabs();
  const colorScheme = useColorScheme();
  const [closing, setClosing] = useState<TerminalTab | null>(null);
  const [handingOff, setHandingOff] = useState<TerminalTab | null>(null);
  const [agyModel, setAgyModel] = useKeptState('quelt.newAgyModel', '', isString);
  const [optimizing, setOptimizing] = useKeptState('quelt.promptOptimizerOpen', false, isBoolean);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const active = project === null ? undefined : tabs.active[project];
  const mine = tabs.open.filter((t) => t.projectPath === project);
  const activeTab = mine.find((t) => t.id === active);
  const tabRow = useRef<HTMLDivElement>(null);

  useEffect(() => (shown && project !== null ? installFocusCycle(activeTab?.id) : undefined), [shown, project, activeTab?.id]);

  // The row scrolls when its tabs do not fit: the shown one is kept in sight.
  useEffect(() => {
    if (shown && active) tabRow.current?.querySelector(`[data-tab-button="${active}"]`)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [shown, active, mine.length]);

  // The tab row is one stop for Tab; the arrow keys (and Home, End) move along it.
  const onTabKey = (e: KeyboardEvent, at: number) => {
    const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: mine.length - 1 }[e.key];
    if (to === undefined || mine.length === 0) return;
    e.preventDefault();
    const next = mine[(to + mine.length) % mine.length];
    showTab(next, false);
    tabRow.current?.querySelector<HTMLElement>(`[data-tab-button="${next.id}"]`)?.focus();
  };

  // Closing a tab ends its process: asked first unless that has already ended.
  const askClose = (t: TerminalTab) => (terminalEnded(t.id) ? closeTab(t.id) : setClosing(t));
  const keepOpen = () => {
    setClosing(null);
    if (active) focusTerminal(active);
  };
  const confirmClose = () => {
    if (closing) closeTab(closing.id);
    setClosing(null);
  };

  return (
    <section class={mine.length > 0 ? 'terminals has-tabs' : 'terminals'} aria-label="终端" style={shown && project !== null ? undefined : { display: 'none' }}>
      <div class="terminal-bar toolbar">
        <div class="terminal-tabs" role="tablist" aria-label="终端标签" title={FOCUS_CYCLE_HINT} ref={tabRow}>
          {mine.map((t, at) => (
            <span key={t.id} class={t.id === active ? 'terminal-tab active' : 'terminal-tab'}>
              <button
                type="button"
                role="tab"
                class="terminal-tab-name"
                data-tab-button={t.id}
                aria-selected={t.id === active}
                tabIndex={t.id === active ? 0 : -1}
                title={tabName(t)}
                onClick={() => showTab(t)}
                onKeyDown={(e) => onTabKey(e, at)}
              >
                {tabName(t)}
              </button>
              <StatusBadge tabId={t.id} />
              <IconButton icon={X} label="关闭终端" class="terminal-close" onClick={() => askClose(t)} />
            </span>
          ))}
        </div>
        <ToolbarGroup label="新建终端" class="terminal-new">
          {ENGINES.map((engine) => (
            <Button
              key={engine}
              icon={Plus}
              aria-label={`新建 ${ENGINE_LABELS[engine]}`}
              title={`新建 ${ENGINE_LABELS[engine]}`}
              onClick={() => project !== null && newTab(project, engine, agyModel.trim())}
            >
              {ENGINE_LABELS[engine]}
            </Button>
          ))}
        </ToolbarGroup>
        <ToolbarGroup class="terminal-model">
          <ModelPicker id="new-agy-model" label="新 agy 终端的模型" value={agyModel} onChange={setAgyModel} placeholder="agy 模型（留空为默认）" />
        </ToolbarGroup>
        <ToolbarGroup label="当前终端" class="terminal-actions">
          <IconButton
            icon={ArrowRightLeft}
            label="切换并接续当前任务"
            disabled={activeTab?.engine !== 'agy' || activeTab.accountLogin}
            onClick={() => activeTab && setHandingOff(activeTab)}
          />
          <IconButton icon={Sparkles} label="提示词优化" aria-pressed={optimizing} disabled={activeTab?.engine !== 'agy'} onClick={() => setOptimizing(!optimizing)} />
          <IconButton
            icon={Eye}
            label="预览"
            aria-expanded={previewing !== null && previewing === activeTab?.id}
            disabled={!activeTab}
            onClick={() => setPreviewing(previewing === null ? activeTab?.id ?? null : null)}
          />
        </ToolbarGroup>
        {activeTab && previewing === activeTab.id && (
          <PreviewChooser
            target={{ tabId: activeTab.id, tabTitle: tabName(activeTab), projectPath: activeTab.projectPath }}
            onClose={() => setPreviewing(null)}
          />
        )}
      </div>
      {optimizing && activeTab?.engine === 'agy' && (
        <PromptOptimizerPanel key={activeTab.id} tabId={activeTab.id} tabName={tabName(activeTab)} onClose={() => setOptimizing(false)} />
      )}
      {tabs.open.map((t) => (
        <TerminalView
          key={`${t.id}:${t.incarnation ?? 0}`}
          tab={t}
          colorScheme={colorScheme}
          visible={shown && t.projectPath === project && t.id === active}
        />
      ))}
      {shown && mine.find((t) => t.id === active)?.engine === 'agy' && <EngineeringPanel key={active} tabId={active!} />}
      {handingOff && <HandoffStart tab={handingOff} onClose={() => setHandingOff(null)} />}
      {closing && <CloseConfirm name={tabName(closing)} onConfirm={confirmClose} onCancel={keepOpen} />}
    </section>
  );
}

// A modal question: the keyboard starts on 取消, Escape cancels too.
function CloseConfirm({ name, onConfirm, onCancel }: { name: string; onConfirm: () => void; onCancel: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => {
    dialog.current?.showModal();
  }, []);
  return (
    <dialog
      ref={dialog}
      class="terminal-confirm"
      aria-labelledby="terminal-confirm-title"
      aria-describedby="terminal-confirm-detail"
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <p id="terminal-confirm-title" class="terminal-confirm-title">
        结束该终端中正在运行的进程？
      </p>
      <p id="terminal-confirm-detail" class="muted">
        「{name}」中的进程仍在运行，关闭终端会结束它。
      </p>
      <div class="terminal-confirm-actions">
        <button type="button" class="btn btn-secondary" autoFocus onClick={onCancel}>
          取消
        </button>
        <button type="button" class="btn btn-danger terminal-confirm-end" onClick={onConfirm}>
          结束并关闭
        </button>
      </div>
    </dialog>
  );
}
