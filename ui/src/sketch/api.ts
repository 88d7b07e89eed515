import { invoke } from '../bridge';
import type { PrototypeServerTarget } from '../state/config';

export type { PrototypeServerTarget };

// The prototype commands: preview servers, mounting and templates, test servers and publishing.

export interface PrototypePage {
  index: number;
  file: string;
  title: string;
  page: string;
  deviceKind: string;
  width: number;
  height: number;
  url: string;
}

export interface PrototypePreview {
  rootDir: string;
  serveDir: string;
  kind: 'vue-dist' | 'html-hub' | 'vue-src';
  title: string;
  previewPort: number;
  previewBaseUrl: string;
  indexUrl: string;
  pages: PrototypePage[];
}

export interface PrototypePlan {
  token: string;
  target: string;
  overwrite: number;
  remove: number;
}

export interface PrototypeDeployResult {
  receipt: string;
  serverId: string;
  slug: string;
  publicUrl: string;
  log: string;
}

export const mountDir = (dirPath: string) => invoke<PrototypePreview>('prototype_mount_dir', { dirPath });
export const initTemplate = (kind: 'html' | 'vue', destDir: string, projectPath: string | null) =>
  invoke<PrototypePreview>('prototype_init_template', { kind, destDir, projectPath });
export const checkPreview = (dir: string, port: number) => invoke<null>('prototype_preview_check', { dir, port });
export const closePreview = (port: number) => invoke<null>('prototype_preview_close', { port });

export const listServers = () => invoke<PrototypeServerTarget[]>('prototype_servers_list');
export const saveServers = (servers: PrototypeServerTarget[]) =>
  invoke<PrototypeServerTarget[]>('prototype_servers_save', { servers });

export interface PublishFolder {
  serverId: string;
  slug: string;
  localDir: string;
}
export const planPublish = (req: PublishFolder) => invoke<PrototypePlan>('prototype_plan', { req });
export const deployPublish = (req: PublishFolder & { token: string }) =>
  invoke<PrototypeDeployResult>('prototype_deploy', { req });
export const revokePublish = (serverId: string, slug: string, receipt: string) =>
  invoke<string>('prototype_revoke', { serverId, slug, receipt });
