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

// The design conversion: the toolchain, inspecting a design file, generating its pages and
// shooting them.

export interface SketchEnv {
  pythonOk: boolean;
  pythonBin: string;
  pythonVersion: string;
  playwrightOk: boolean;
  skillOk: boolean;
  skillDir: string;
  htmlTemplateOk: boolean;
  vueTemplateOk: boolean;
}

export interface SketchArtboard {
  index: number;
  name: string;
  page: string;
  width: number;
  height: number;
  layerCount: number;
  isLongPage: boolean;
  suggestedSkip: boolean;
  skipReason: string;
  deviceKind: 'phone' | 'tablet' | 'pc';
}

export interface SketchInspectResult {
  srcPath: string;
  fileName: string;
  version: string;
  appVersion: string;
  artboards: SketchArtboard[];
  imageCount: number;
  maskedCount: number;
  rotatedCount: number;
  invisibleCount: number;
  classes: Record<string, number>;
  unknownClasses: Record<string, number>;
  fonts: Record<string, number>;
  colors: { color: string; count: number }[];
  fontSizes: { size: number | null; count: number }[];
  warnings: string[];
}

export interface SketchGenerateResult {
  outDir: string;
  dumpPath: string;
  htmlDir: string;
  previewPort: number;
  previewBaseUrl: string;
  indexUrl: string;
  pages: PrototypePage[];
  skippedNames: string[];
  log: string;
}

export interface SketchShot {
  page: string;
  file: string;
  path: string;
  url: string;
}

export interface SketchShootResult {
  screensDir: string;
  shots: SketchShot[];
  badResponses: string[];
  pageErrors: string[];
  failures: string[];
  log: string;
}

export const sketchEnv = (projectPath: string | null) => invoke<SketchEnv>('sketch_env', { projectPath });
export const sketchInspect = (srcPath: string, projectPath: string | null) =>
  invoke<SketchInspectResult>('sketch_inspect', { srcPath, projectPath });
export const sketchGenerate = (req: {
  srcPath: string;
  selectedIndices: number[];
  title: string;
  outDir: string;
  projectPath: string | null;
}) => invoke<SketchGenerateResult>('sketch_generate_html', { req });
export const sketchShoot = (req: {
  htmlDir: string;
  pages: string[];
  outDir: string;
  width: number | null;
  height: number | null;
  projectPath: string | null;
}) => invoke<SketchShootResult>('sketch_shoot', { req });
