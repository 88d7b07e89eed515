import { useConfig } from '../state/config';
import { useCurrentProject } from '../state/project';
import { StatusBadge } from '../status/StatusBadge';
import type { Engine } from './api';
import { TerminalView } from './TerminalView';
import { closeTab, ENGINE_LABELS, openTab, showTab, useTerminalTabs } from './tabs';
import './terminal.css';

const ENGINES: Engine[] = ['agy', 'codex', 'claude'];

// The current project's terminal tabs. Every open tab stays mounted, also while another project
// or page is shown, so that its terminal keeps its screen and its process keeps running.
export function TerminalPanel({ shown }: { shown: boolean }) {
  const project = useCurrentProject();
  const config = useConfig();
  const tabs = useTerminalTabs();
  const colorScheme = config?.settings?.theme === 'light' ? 'light' : 'dark';
  const active = project === null ? undefined : tabs.active[project];
  const mine = tabs.open.filter((t) => t.projectPath === project);

  return (
    <section class={mine.length > 0 ? 'terminals has-tabs' : 'terminals'} aria-label="终端" style={shown && project !== null ? undefined : { display: 'none' }}>
      <div class="terminal-bar">
        <nav class="terminal-tabs" role="tablist">
          {mine.map((t, n) => (
            <span key={t.id} class={t.id === active ? 'terminal-tab active' : 'terminal-tab'}>
              <button type="button" role="tab" aria-selected={t.id === active} onClick={() => showTab(t)}>
                {ENGINE_LABELS[t.engine]} {n + 1}
              </button>
              <StatusBadge tabId={t.id} />
              <button type="button" class="terminal-close" aria-label="关闭终端" onClick={() => closeTab(t.id)}>
                ×
              </button>
            </span>
          ))}
        </nav>
        <span class="terminal-new">
          {ENGINES.map((engine) => (
            <button key={engine} type="button" onClick={() => project !== null && openTab(project, engine)}>
              新建 {ENGINE_LABELS[engine]}
            </button>
          ))}
        </span>
      </div>
      {tabs.open.map((t) => (
        <TerminalView
          key={t.id}
          tab={t}
          colorScheme={colorScheme}
          visible={shown && t.projectPath === project && t.id === active}
        />
      ))}
    </section>
  );
}
