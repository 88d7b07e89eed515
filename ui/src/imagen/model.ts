import type { ImagenConversation, ImagenRefImage } from './api';
import { isRecord } from '../lib/kept';

export const STATUS_LABELS: Record<string, string> = {
  queued: '排队中',
  running: '生成中',
  succeeded: '已完成',
  failed: '失败',
  canceled: '已取消',
};

export const SOURCE_LABELS: Record<string, string> = {
  gui: '界面',
  mcp: '智能体',
};

export const NEW_TITLE = '新对话';
export const TITLE_CHARS = 20;

export function newId(prefix: string) {
  return `${prefix}_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
}

export function freshConversation(): ImagenConversation {
  return { id: newId('conv'), title: NEW_TITLE, updatedAt: Date.now(), messages: [] };
}

export const isRefList = (v: unknown): v is ImagenRefImage[] =>
  Array.isArray(v) && v.every((r) => isRecord(r) && typeof r.id === 'string' && typeof r.path === 'string' && typeof r.url === 'string');

export const newestFirst = (list: ImagenConversation[]) => [...list].sort((a, b) => b.updatedAt - a.updatedAt);
