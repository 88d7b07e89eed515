import { useLayoutEffect } from 'preact/hooks';
import { takeStartupConfig } from './api';
import { NoProject } from './projects/NoProject';
import { ProjectList } from './projects/ProjectList';
import { HooksNotice } from './hooks/HooksNotice';
import { AgentConfigPage, ArtifactCentrePage, CurrentWorkspace, SessionsPage, SettingsPage, UsagePage } from './pages';
import { MemoryPage } from './pages';
import { CurrentIndexPanel } from './pages';
import { TaskCentrePage } from './pages';
import { ReviewInboxPage } from './pages';
import { ImagenPage } from './pages';
import { EvolutionPage } from './pages';
import { SketchPage } from './pages';
import { TunnelPage } from './pages';
import { AccountsPage } from './pages';
import { PickDialog } from './preview/PickDialog';
import { TerminalPanel } from './terminal/TerminalPanel';
import { QuotaStatus } from './status/QuotaStatus';
import { TabStatusPanel } from './status/TabStatusPanel';
import { configStore } from './state/config';
import { showPage, usePage } from './state/page';
import { applyColorScheme, useColorScheme } from './state/theme';
import { ErrorAlert } from './lib/ErrorAlert';
import { useAsyncLoad } from './lib/useAsyncLoad';

// The window's frame: projects on the left, the work area, a status bar.
export function Shell() {
  const loaded = useAsyncLoad(takeStartupConfig, [], { onReady: (config) => configStore.set(config) });

  const page = usePage();
  const scheme = useColorScheme();
  useLayoutEffect(() => applyColorScheme(scheme), [scheme]);

  return (
    <div class="shell">
      <aside class="sidebar" aria-label="项目">
        <h2 class="sidebar-title">项目</h2>
        <ProjectList />
        {(
          [
            ['sessions', '会话记录'],
            ['usage', '用量'],
            ['agentconfig', 'Agent 配置'],
            ['artifacts', '产物中心'],
            ['memory', '项目记忆'],
            ['tasks', '任务中心'],
            ['review', '审核收件箱'],
            ['imagen', '文生图'],
            ['evolution', '进化'],
            ['sketch', '原型工作台'],
            ['tunnel', '隧道'],
            ['accounts', 'agy 账号'],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            class={page === id ? 'sidebar-page selected' : 'sidebar-page'}
            aria-current={page === id ? 'page' : undefined}
            onClick={() => showPage(id)}
          >
            {label}
          </button>
        ))}
        <button
          type="button"
          class={page === 'settings' ? 'sidebar-settings selected' : 'sidebar-settings'}
          aria-current={page === 'settings' ? 'page' : undefined}
          onClick={() => showPage('settings')}
        >
          设置
        </button>
      </aside>
      <main class="main-area">
        {loaded.state === 'failed' && <ErrorAlert>{loaded.error}</ErrorAlert>}
        {page === 'project' && <NoProject />}
        {page === 'project' && <CurrentWorkspace />}
        {page === 'project' && <HooksNotice />}
        {page === 'project' && <CurrentIndexPanel />}
        <TerminalPanel shown={page === 'project'} />
        <TabStatusPanel shown={page === 'project'} />
        <PickDialog />
        {page === 'settings' && <SettingsPage />}
        {page === 'sessions' && <SessionsPage />}
        {page === 'usage' && <UsagePage />}
        {page === 'agentconfig' && <AgentConfigPage />}
        {page === 'artifacts' && <ArtifactCentrePage />}
        {page === 'memory' && <MemoryPage />}
        {page === 'tasks' && <TaskCentrePage />}
        {page === 'review' && <ReviewInboxPage />}
        {page === 'imagen' && <ImagenPage />}
        {page === 'evolution' && <EvolutionPage />}
        {page === 'sketch' && <SketchPage />}
        {page === 'tunnel' && <TunnelPage />}
        {page === 'accounts' && <AccountsPage />}
      </main>
      {/* A live status line: role="status" is not one a <footer> may take. */}
      <div class="status-bar" role="status">
        <span>
          {loaded.state === 'loading' && '正在加载配置…'}
          {loaded.state === 'ready' && '配置已加载'}
          {loaded.state === 'failed' && '配置加载失败'}
        </span>
        <QuotaStatus />
      </div>
    </div>
  );
}
