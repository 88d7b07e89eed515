import type { DeliveryRequest } from './api';

// The fields of the task form a refused start can point at.
export type TaskField = 'goal' | 'scope' | 'commands' | 'acceptance' | 'codingModel' | 'reviewModel' | 'codingEngine' | 'reviewEngine' | 'base';

export const FIELD_LABELS: Record<TaskField, string> = {
  goal: '任务目标',
  scope: '允许改动路径',
  commands: '验收命令',
  acceptance: '验收条目',
  codingModel: '实现模型',
  reviewModel: '评审模型',
  codingEngine: '实现引擎',
  reviewEngine: '评审引擎',
  base: '基线提交',
};

// The backend's refusals of a start, as it words them (its texts are shown unchanged).
const LUMPED = '请核对任务目标、允许改动路径和验收命令';
const ACCEPTANCE = '验收条目最多 50 条，每条不超过 2048 字符且不能为空';
const MODEL = '模型名称无效';
const BASE_MOVED = '来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。';
const SCOPE_REFUSALS = [
  '允许路径须使用项目相对路径',
  '请用末尾斜杠区分目录：',
  '请指定工作目录中的文件或子目录',
  '路径在工作目录外',
  '路径包含跳转或无效前缀',
  '路径经过链接或无效目录',
  '路径指向 Git 元数据',
];

const bytes = (text: string) => new TextEncoder().encode(text).length;
const badText = (text: string, limit: number) => bytes(text) > limit || text.includes('\0');
const badModel = (name: string | null) => name !== null && (name === '' || bytes(name) > 128 || name.startsWith('-') || /\s/u.test(name));

// Which field the refusal is about. One refusal covers goal, scope and commands together: the
// request itself tells which of the three broke the rule. Null when the text names no field.
export function refusedField(message: string, request: DeliveryRequest): TaskField | null {
  if (message === LUMPED) {
    if (request.goal.trim() === '' || bytes(request.goal) > 32768) return 'goal';
    if (request.scope.length === 0 || request.scope.length > 256 || request.scope.some((e) => badText(e, 4096))) return 'scope';
    return 'commands';
  }
  if (message === ACCEPTANCE) return 'acceptance';
  if (message === MODEL) return badModel(request.codingModel) ? 'codingModel' : 'reviewModel';
  if (message.startsWith('不支持的编码引擎：')) return 'codingEngine';
  if (message.startsWith('不支持的审核引擎：')) return 'reviewEngine';
  if (message === BASE_MOVED) return 'base';
  if (SCOPE_REFUSALS.some((r) => message.startsWith(r))) return 'scope';
  return null;
}
