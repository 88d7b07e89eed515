// The image settings' commands. Every changing one answers the whole view (keys masked) and the
// backend announces it as `imagen:settings-updated`.
import { invoke } from '../bridge';
import type { ImagenProfileView, ImagenSettingsView } from '../events';

export type { ImagenProfileView, ImagenSettingsView };

export interface ImagenTestResult {
  ok: boolean;
  message: string;
  latencyMs: number;
}

export interface ImagenMcpStatus {
  enabled: boolean;
  registered: boolean;
  port: number;
  serverOk: boolean;
  boundPort: number;
  serverError: string;
}

export interface ProfileDraft {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  mode: string;
  proxyUrl: string;
  extraBody: string;
}

export const imagenSettingsGet = () => invoke<ImagenSettingsView>('imagen_settings_get');
export const imagenSettingsSave = (settings: ImagenSettingsView) =>
  invoke<ImagenSettingsView>('imagen_settings_save', { settings });
export const imagenProfileUpsert = (profile: ProfileDraft, activate: boolean) =>
  invoke<ImagenSettingsView>('imagen_profile_upsert', { profile, activate });
// Empties the stored key of this profile and changes nothing else of it.
export const imagenProfileClearKey = (profile: ImagenProfileView) =>
  invoke<ImagenSettingsView>('imagen_profile_upsert', { profile: { ...profile, apiKey: '' }, activate: false, clearApiKey: true });
export const imagenProfileActivate = (profileId: string) =>
  invoke<ImagenSettingsView>('imagen_profile_activate', { profileId });
export const imagenProfileDelete = (profileId: string) => invoke<ImagenSettingsView>('imagen_profile_delete', { profileId });
export const imagenMcpStatus = () => invoke<ImagenMcpStatus>('imagen_mcp_status');
// A blank key tests with the stored one of `profileId`.
export const imagenTestConnection = (p: ProfileDraft) =>
  invoke<ImagenTestResult>('imagen_test_connection', {
    baseUrl: p.baseUrl,
    apiKey: p.apiKey,
    mode: p.mode,
    proxyUrl: p.proxyUrl,
    profileId: p.id,
  });
