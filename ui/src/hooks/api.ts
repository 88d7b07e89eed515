// The agy hook set that reports every session's state to the application.
import { invoke } from '../bridge';

export const hooksStatus = () => invoke<boolean>('hooks_status');
export const installHooks = () => invoke<null>('install_hooks');
export const uninstallHooks = () => invoke<null>('uninstall_hooks');
