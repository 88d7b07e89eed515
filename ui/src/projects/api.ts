// Registering and removing projects; both answer with the whole configuration.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

export const addProject = (path: string) => invoke<Config>('add_project', { path });
export const removeProject = (path: string) => invoke<Config>('remove_project', { path });
