import { createStore, useStore } from './store';

// The configuration as the backend answers it (get_config, update_settings, add_project,
// remove_project all reply with the whole record). Only the parts the pages use are typed. Every
// credential arrives blank, with `has<Name>` and `<name>Mask` beside it.

export interface ProjectEntry {
  path: string;
  name: string;
  codingImplementer?: string;
  deliveryInSession?: boolean;
}

export interface TunnelMapping {
  id: string;
  subdomain: string;
  localPort: number;
  enabled: boolean;
}

export interface WrenkoSettings {
  enabled: boolean;
  baseUrl: string;
  model: string;
}

export interface ModelPrice {
  inputPerMillion: number;
  outputPerMillion: number;
  cacheReadPerMillion: number;
}

export interface PrototypeServerTarget {
  id: string;
  name: string;
  sshHost: string;
  sshPort: number;
  identityFile: string;
  remoteRoot: string;
  publicBaseUrl: string;
}

// Carried through the settings page untouched; its own page edits it.
export interface ImagenSettings {
  model?: string;
  size?: string;
  quality?: string;
  mode?: string;
  port?: number;
  mcpEnabled?: boolean;
  profiles?: unknown[];
  stylePresets?: unknown[];
  [key: string]: unknown;
}

export interface Settings {
  theme: string;
  closeToTray: boolean;
  preventIdleSleep: boolean;
  notifyOnAttention: boolean;
  notifyOnDone: boolean;
  notifyOnError: boolean;
  hookPort: number;
  agyPath: string;
  mergeAppSessions: boolean;
  indexEnabled: boolean;
  mobileEnabled: boolean;
  mobileFsEnabled: boolean;
  mobilePort: number;
  mobileRelayEnabled: boolean;
  mobileRelayUrl: string;
  tunnelEnabled: boolean;
  tunnelSecret: string; // always empty
  hasTunnelSecret: boolean;
  tunnelSecretMask: string;
  tunnelMappings: TunnelMapping[];
  promptOptimizerModel: string;
  sendShortcut: string;
  queueShortcut: string;
  imagen: ImagenSettings;
  wrenko: WrenkoSettings;
  modelPrices: Record<string, ModelPrice>;
  prototypeServers: PrototypeServerTarget[];
}

export interface Config {
  projects: ProjectEntry[];
  settings: Settings;
  trustedLinkDirs?: string[]; // left out of the answer when empty
  [key: string]: unknown;
}

// The latest configuration any command answered with; null until the first get_config.
export const configStore = createStore<Config | null>(null);

export function useConfig(): Config | null {
  return useStore(configStore);
}
