// The agent CLI's configuration files as the backend edits them: the rule library (inside the
// configuration), the project's rules and AGENTS.md, MCP servers, skills, hooks and permissions.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

export type Scope = 'global' | 'project';
export const isScope = (v: unknown): v is Scope => v === 'global' || v === 'project';

export interface RuleItem {
  id: string;
  name: string;
  content: string;
  categoryId: string | null;
  trigger: string;
  description: string;
  globs: string;
  updatedAt: number;
}

export interface Category {
  id: string;
  name: string;
  order: number;
}

export const libraryOf = (config: Config | null) => ({
  rules: ((config?.rules as RuleItem[] | undefined) ?? []) as RuleItem[],
  categories: ((config?.ruleCategories as Category[] | undefined) ?? []) as Category[],
});

// save_rule's refusal of a blank name.
export const RULE_NAME_BLANK = '规则名称不能为空';
export const saveRule = (item: RuleItem) => invoke<Config>('save_rule', { item });
export const deleteRule = (id: string) => invoke<Config>('delete_rule', { id });
export const saveRuleCategory = (category: Category) => invoke<Config>('save_rule_category', { category });
export const deleteRuleCategory = (id: string) => invoke<Config>('delete_rule_category', { id });

export interface InjectedRule {
  slug: string;
  enabled: boolean;
  trigger: string;
  description: string;
  globs: string;
}

export const listInjectedRules = (projectPath: string) => invoke<InjectedRule[]>('list_injected_rules', { projectPath });
export const readInjectedRule = (projectPath: string, slug: string) =>
  invoke<string>('read_injected_rule', { projectPath, slug });
export const injectRule = (projectPath: string, ruleId: string) => invoke<string>('inject_rule', { projectPath, ruleId });
export const setRuleEnabled = (projectPath: string, slug: string, enabled: boolean) =>
  invoke<null>('set_rule_enabled', { projectPath, slug, enabled });
export const removeInjectedRule = (projectPath: string, slug: string) =>
  invoke<null>('remove_injected_rule', { projectPath, slug });
export const ruleSlug = (name: string) => invoke<string>('rule_slug', { name });

export const readAgentsMd = (projectPath: string) => invoke<string>('read_agentsmd', { projectPath });
export const writeAgentsMd = (projectPath: string, content: string) =>
  invoke<null>('write_agentsmd', { projectPath, content });

export type McpServers = Record<string, Record<string, unknown>>;
// mcp_save's refusal of an entry with nothing to start.
export const MCP_CANNOT_START = '服务器配置缺少启动方式';
// The refusals that are about the entry's JSON itself.
export const MCP_ENTRY_REFUSALS = [MCP_CANNOT_START, '服务器配置 JSON 不合法', '服务器配置必须是 JSON 对象'] as const;

// A non-blank text under "command", "serverUrl" or "url" (mcp::server_can_start).
export const serverCanStart = (entry: Record<string, unknown>) =>
  ['command', 'serverUrl', 'url'].some((k) => typeof entry[k] === 'string' && (entry[k] as string).trim() !== '');

// The folder's servers as a session started there gets them (the folder's entry hides the global
// one of that name) and whether each would start: the rule of the backend's mcp::server_usable,
// which the expert check applies.
export function usableServers(servers: { global: McpServers; project: McpServers }): Map<string, boolean> {
  const out = new Map<string, boolean>();
  for (const name of new Set([...Object.keys(servers.project), ...Object.keys(servers.global)])) {
    const entry: unknown = name in servers.project ? servers.project[name] : servers.global[name];
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) {
      out.set(name, false);
      continue;
    }
    const e = entry as Record<string, unknown>;
    out.set(name, (!('disabled' in e) || e.disabled === false) && serverCanStart(e));
  }
  return out;
}
export const mcpList = (projectPath: string | null) =>
  invoke<{ global: McpServers; project: McpServers }>('mcp_list', { projectPath });
export const mcpSave = (scope: Scope, projectPath: string | null, name: string, serverJson: string) =>
  invoke<null>('mcp_save', { scope, projectPath, name, serverJson });
export const mcpDelete = (scope: Scope, projectPath: string | null, name: string) =>
  invoke<null>('mcp_delete', { scope, projectPath, name });
export const mcpSetDisabled = (scope: Scope, projectPath: string | null, name: string, disabled: boolean) =>
  invoke<null>('mcp_set_disabled', { scope, projectPath, name, disabled });

export interface SkillInfo {
  scope: Scope;
  name: string;
  description: string;
  enabled: boolean;
  path: string;
  body: string;
  assetDirs: string[];
}

export const skillsList = (projectPath: string | null) => invoke<SkillInfo[]>('skills_list', { projectPath });
export const skillsSave = (scope: Scope, projectPath: string | null, name: string, description: string, body: string) =>
  invoke<string>('skills_save', { scope, projectPath, name, description, body });
export const skillsSetEnabled = (scope: Scope, projectPath: string | null, name: string, enabled: boolean) =>
  invoke<null>('skills_set_enabled', { scope, projectPath, name, enabled });
export const skillsDelete = (scope: Scope, projectPath: string | null, name: string) =>
  invoke<null>('skills_delete', { scope, projectPath, name });
export const skillsImportDir = (scope: Scope, projectPath: string | null, srcDir: string, overwrite: boolean) =>
  invoke<SkillInfo>('skills_import_dir', { scope, projectPath, srcDir, overwrite });
// The import's answer when a skill of that name is installed: ask, then repeat with overwrite.
export const EXISTS_PREFIX = 'EXISTS:';

export interface HookInfo {
  name: string;
  scope: Scope;
  enabled: boolean;
  events: string[];
  readonly: boolean;
  rawJson: string;
}

export interface HooksListing {
  globalPath: string;
  projectPath: string | null;
  global: HookInfo[];
  project: HookInfo[];
}

// hooks_save's refusals of the definition itself.
export const HOOK_DEFINITION_REFUSALS = ['未知的 Hook 事件', 'Hook JSON 格式错误', 'Hook 定义必须是 JSON 对象'] as const;
export const hooksList = (projectPath: string | null) => invoke<HooksListing>('hooks_list', { projectPath });
export const hooksSave = (scope: Scope, projectPath: string | null, name: string, rawJson: string) =>
  invoke<null>('hooks_save', { scope, projectPath, name, rawJson });
export const hooksSetEnabled = (scope: Scope, projectPath: string | null, name: string, enabled: boolean) =>
  invoke<null>('hooks_set_enabled', { scope, projectPath, name, enabled });
export const hooksDelete = (scope: Scope, projectPath: string | null, name: string) =>
  invoke<null>('hooks_delete', { scope, projectPath, name });

export interface AgentPermissions {
  path: string;
  deny: string[];
  ask: string[];
  allow: string[];
}

export const permissionsGet = () => invoke<AgentPermissions>('permissions_get');
export const permissionsSave = (deny: string[], ask: string[], allow: string[]) =>
  invoke<AgentPermissions>('permissions_save', { deny, ask, allow });

export type Permission = 'plan' | 'strict' | 'standard';

export interface ExpertPreset {
  id: string;
  revision: string;
  name: string;
  workingDir: string;
  prompt: string;
  model: string;
  skills: string[];
  mcp: string[];
  permission: Permission;
  output: string;
}

export const expertsList = (projectPath: string) => invoke<ExpertPreset[]>('experts_list', { projectPath });
// Resolves with the preset as it would be used: workingDir the canonical folder.
export const expertsValidate = (projectPath: string, preset: ExpertPreset) =>
  invoke<ExpertPreset>('experts_validate', { projectPath, preset });
export const expertsSave = (projectPath: string, preset: ExpertPreset) => invoke<null>('experts_save', { projectPath, preset });
export const expertsDelete = (projectPath: string, expertId: string, revision: string) =>
  invoke<null>('experts_delete', { projectPath, expertId, revision });
// The answer of a save or delete whose revision is no longer the stored one.
export const EXPERT_STALE = '专家已变更，请重新加载';
// The only launch argument of an agy tab started as an expert.
export const expertLaunchArg = (e: ExpertPreset) => `--quelt-expert=${e.id}:${e.revision}`;

export interface AgentInfo {
  path: string;
  scope: Scope;
  name: string;
  description: string;
  model: string;
  mainAgent: boolean;
  subagent: boolean;
  tools: string[];
  prompt: string;
}

export interface BuiltinAgent {
  name: string;
  description: string;
  defaultModel: string;
}

export const AGENT_TOOLS = [
  'read_file',
  'edit_file',
  'write_file',
  'search_web',
  'run_command',
  'manage_task',
  'send_message',
  'ask_question',
  'call_mcp_tool',
  'invoke_subagent',
] as const;

export interface AgentSave {
  scope: Scope;
  projectPath: string | null;
  existingPath: string | null;
  name: string;
  description: string;
  model: string;
  mainAgent: boolean;
  subagent: boolean;
  tools: string[];
  prompt: string;
}

export const agentsList = (projectPath: string | null) => invoke<AgentInfo[]>('agents_list', { projectPath });
export const agentsBuiltinList = () => invoke<BuiltinAgent[]>('agents_builtin_list');
export const agentsSetModel = (path: string, model: string) => invoke<null>('agents_set_model', { path, model });
// Resolves with the written file's path.
export const agentsSave = (a: AgentSave) =>
  invoke<string>('agents_save', {
    scope: a.scope,
    projectPath: a.projectPath,
    existingPath: a.existingPath,
    name: a.name,
    description: a.description,
    model: a.model,
    mainAgent: a.mainAgent,
    subagent: a.subagent,
    tools: a.tools,
    prompt: a.prompt,
  });
export const agentsDelete = (path: string) => invoke<null>('agents_delete', { path });

export interface PluginInfo {
  name: string;
  enabled: boolean;
  version: string;
  source: string;
  description: string;
  skills: string[];
  agents: string[];
  rules: string[];
  mcpServers: string[];
  hooks: string[];
}

// rawOutput: the CLI's own text when it was not a plug-in list.
export const pluginsList = () => invoke<{ plugins: PluginInfo[]; rawOutput: string }>('plugins_list');
export const pluginsInstall = (spec: string) => invoke<string>('plugins_install', { spec });
export const pluginsUninstall = (name: string) => invoke<string>('plugins_uninstall', { name });
export const pluginsSetEnabled = (name: string, enabled: boolean) => invoke<string>('plugins_set_enabled', { name, enabled });
// source: '' (detect), 'claude' or 'gemini'.
export const pluginsImport = (source: string) => invoke<string>('plugins_import', { source });
