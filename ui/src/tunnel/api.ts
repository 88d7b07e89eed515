// The tunnel commands: each change answers the whole status, as the status command does.
import { invoke } from '../bridge';

export interface TunnelMappingStatus {
  id: string;
  subdomain: string;
  localPort: number;
  enabled: boolean;
  active: boolean;
  conflict: boolean;
  url: string;
}

export interface TunnelStatus {
  enabled: boolean;
  relayEnabled: boolean;
  online: boolean;
  secretSet: boolean;
  baseDomain: string;
  entries: TunnelMappingStatus[];
}

export const tunnelStatus = () => invoke<TunnelStatus>('tunnel_status');
export const tunnelSetMaster = (enabled: boolean) => invoke<TunnelStatus>('tunnel_set_master', { enabled });
// A blank secret is refused by the backend; clearing is its own request.
export const tunnelSetSecret = (secret: string) => invoke<TunnelStatus>('tunnel_set_secret', { secret });
export const tunnelClearSecret = () => invoke<TunnelStatus>('tunnel_set_secret', { secret: '', clear: true });
export const tunnelAdd = (subdomain: string, localPort: number) =>
  invoke<TunnelStatus>('tunnel_add', { subdomain, localPort });
export const tunnelUpdate = (id: string, subdomain: string, localPort: number) =>
  invoke<TunnelStatus>('tunnel_update', { id, subdomain, localPort });
export const tunnelRemove = (id: string) => invoke<TunnelStatus>('tunnel_remove', { id });
export const tunnelToggle = (id: string, enabled: boolean) => invoke<TunnelStatus>('tunnel_toggle', { id, enabled });

// The backend's refusals that belong to one field of a mapping's form.
export const PREFIX_ERRORS = ['子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字', '该子域名前缀已存在'];
export const PORT_ERRORS = ['本地端口需为 1-65535', '该端口为本应用内部服务端口，不能对外映射'];
export const BAD_PORT = PORT_ERRORS[0];

// The port as typed, or null when it is no whole number the command could take.
export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n <= 65535 ? n : null;
}
