// The agent CLI's configuration files as the backend edits them: the rule library (inside the
// configuration), the project's rules and AGENTS.md, MCP servers, skills, hooks and permissions.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

export type Scope = 'global' | 'project';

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
