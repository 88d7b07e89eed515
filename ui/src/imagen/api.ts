import { invoke } from '../bridge';
import type { ImagenRefImage, ImagenTask } from '../events';

export type { ImagenRefImage, ImagenTask };

// What the backend makes of a typed size: null when it does not resolve.
export interface ResolvedSize {
  pixels: string;
  w: number;
  h: number;
  clamped: boolean;
}

// What `imagen-task` carries after a delete, beside whole tasks: the page drops that task.
export interface ImagenTaskDeleted {
  id: string;
  deleted: true;
}

export interface ImagenMessageParams {
  model: string;
  size: string;
  n: number;
  styleName: string;
}

// A request ("user") and the task it made ("assistant"), in pairs.
export interface ImagenMessage {
  id: string;
  role: string;
  prompt: string;
  stylePresetId: string;
  refImages: ImagenRefImage[];
  params: ImagenMessageParams;
  taskId: string;
  createdAt: number;
}

export interface ImagenConversation {
  id: string;
  title: string;
  updatedAt: number;
  messages: ImagenMessage[];
  ownerId?: string;
}

export interface SubmitReq {
  prompt: string;
  model: string;
  size: string;
  n: number;
  refImages: string[];
  stylePresetId: string;
  conversationId: string;
}

export interface ImagenImageData {
  base64: string;
  mime: string;
  path: string;
}

export const resolveSize = (input: string) => invoke<ResolvedSize | null>('imagen_resolve_size', { input });
export const submitTask = (req: SubmitReq) => invoke<ImagenTask>('imagen_submit', { req });
export const listTasks = (limit: number) => invoke<ImagenTask[]>('imagen_list', { limit });
export const cancelTask = (taskId: string) => invoke<ImagenTask>('imagen_cancel', { taskId });
export const deleteTask = (taskId: string) => invoke<null>('imagen_delete', { taskId });
export const deleteImage = (taskId: string, index: number) =>
  invoke<ImagenTask>('imagen_delete_image', { taskId, index });
export const thumbnail = (taskId: string, index: number) => invoke<string>('imagen_thumbnail', { taskId, index });
export const readImage = (taskId: string, index: number) =>
  invoke<ImagenImageData>('imagen_read_image', { taskId, index });
export const addRefFile = (path: string) => invoke<ImagenRefImage>('imagen_add_ref_file', { path });
export const addRefBytes = (name: string, base64: string) =>
  invoke<ImagenRefImage>('imagen_add_ref_bytes', { name, base64 });
export const addRefUrl = (url: string) => invoke<ImagenRefImage>('imagen_add_ref_url', { url });
export const refThumbnail = (path: string) => invoke<string>('imagen_ref_thumbnail', { path });
export const readRefImage = (path: string) => invoke<ImagenImageData>('imagen_read_ref_image', { path });
export const listConversations = () => invoke<ImagenConversation[]>('imagen_conversations_list');
export const saveConversations = (conversations: ImagenConversation[]) =>
  invoke<null>('imagen_conversations_save', { conversations });
