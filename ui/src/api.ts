// The window frame's own commands: the configuration it starts from, and the answer to a quit.
import { invoke } from './bridge';
import type { Config } from './state/config';

export const getConfig = () => invoke<Config>('get_config');
export const quitReady = (attemptId: number) => invoke<null>('quit_ready', { attemptId });
