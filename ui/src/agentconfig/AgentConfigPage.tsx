import { useKeptState } from '../lib/kept';
import { Tabs } from '../lib/Tabs';
import { UnsavedProvider, useLeaveGuard } from '../lib/unsaved';
import { useConfig } from '../state/config';
import { useCurrentProject } from '../state/project';
import { HooksTab } from './HooksTab';
import { McpTab } from './McpTab';
import { PermissionsTab } from './PermissionsTab';
import { ProjectRulesTab } from './ProjectRulesTab';
import { RuleLibraryTab } from './RuleLibraryTab';
import { SkillsTab } from './SkillsTab';
import { ExpertsTab } from './ExpertsTab';
import { PluginsTab } from './PluginsTab';
import { SubAgentsTab } from './SubAgentsTab';
import { PageHeading } from '../lib/controls';
import './agentconfig.css';

type TabId = 'library' | 'project-rules' | 'mcp' | 'skills' | 'hooks' | 'permissions' | 'experts' | 'subagents' | 'plugins';

const TABS: readonly (readonly [TabId, string])[] = [
  ['library', '规则库'],
  ['project-rules', '项目规则'],
  ['mcp', 'MCP 服务器'],
  ['skills', 'Skills'],
  ['hooks', 'Hooks'],
  ['permissions', '权限'],
  ['experts', '专家'],
  ['subagents', '子代理'],
  ['plugins', '插件'],
];

// The agent CLI's own configuration, one tab per kind of file. Project files are those of the
// project selected on the left. A tab holding unsaved text asks before another replaces it.
export function AgentConfigPage() {
  const [tab, setTab] = useKeptState<TabId>('quelt.agentConfig.tab', 'library', (v): v is TabId => TABS.some(([id]) => id === v));
  const { leave, prompt, guard } = useLeaveGuard();
  const project = useCurrentProject();
  const config = useConfig();
  const projectName = config?.projects.find((p) => p.path === project)?.name;

  return (
    <div class="agentconfig-page">
      <PageHeading title="Agent 配置" class="ac-title" />
      <p class="ac-hint">{project ? `当前项目：${projectName ?? project}` : '未选择项目：只显示全局配置。'}</p>
      <Tabs tabs={TABS} selected={tab} onSelect={(id) => id !== tab && leave(() => setTab(id))} />
      {prompt}
      <UnsavedProvider guard={guard}>
        <div class="ac-panel" role="tabpanel">
          {tab === 'library' && <RuleLibraryTab />}
          {tab === 'project-rules' &&
            (project ? <ProjectRulesTab key={project} projectPath={project} /> : <p class="muted">请先在左侧选择项目。</p>)}
          {tab === 'mcp' && <McpTab key={project ?? ''} projectPath={project} />}
          {tab === 'skills' && <SkillsTab key={project ?? ''} projectPath={project} />}
          {tab === 'hooks' && <HooksTab key={project ?? ''} projectPath={project} />}
          {tab === 'permissions' && <PermissionsTab />}
          {tab === 'experts' &&
            (project ? <ExpertsTab key={project} projectPath={project} /> : <p class="muted">请先在左侧选择项目。</p>)}
          {tab === 'subagents' && <SubAgentsTab key={project ?? ''} projectPath={project} />}
          {tab === 'plugins' && <PluginsTab />}
        </div>
      </UnsavedProvider>
    </div>
  );
}
