// The model gateway's and the model list's commands.
import { invoke } from '../bridge';

export interface ModelEntry {
  id: string;
  displayName: string;
  group: string; // "native" for the agy account's models, "wrenko" for the gateway's
}

export interface WrenkoModel {
  id: string;
  displayName: string;
  ownedBy: string;
  efforts: string[];
}

// The agy account's models, then the gateway's (when it is enabled); may run agy, so it can take seconds.
export const listModels = () => invoke<ModelEntry[]>('list_models');
export const wrenkoModels = (baseUrl: string) => invoke<WrenkoModel[]>('wrenko_models', { baseUrl });
// Resolves with the gateway's version.
export const wrenkoProbe = (baseUrl: string) => invoke<string>('wrenko_probe', { baseUrl });
