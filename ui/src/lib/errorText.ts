import { shellWords } from './shell';

// Errors that carry text from outside the app (the operating system, git, the JSON reader) get a
// short Chinese explanation in front; the outside text stays in full after it, for searching and
// for reports. Texts the app writes itself pass through unchanged.

const OS_ERRORS: Record<string, string> = {
  'Operation not permitted': '操作不被允许',
  'No such file or directory': '文件或目录不存在',
  'Permission denied': '没有访问权限',
  'File exists': '文件已存在',
  'Not a directory': '路径不是文件夹',
  'Is a directory': '路径是文件夹',
  'No space left on device': '磁盘空间不足',
  'Read-only file system': '文件系统只读',
  'File name too long': '文件名过长',
  'Directory not empty': '文件夹不为空',
  'Too many levels of symbolic links': '符号链接层数过多',
  'Operation not supported': '操作不受支持',
  'Invalid cross-device link': '不能跨磁盘移动',
  'Device or resource busy': '设备或资源正忙',
  'Text file busy': '文件正被占用',
  'Connection refused': '连接被拒绝',
  'Address already in use': '端口已被占用',
  'Broken pipe': '管道已断开',
};

const JSON_ERRORS: [RegExp, string][] = [
  [/^key must be a string$/, '键必须是带双引号的字符串'],
  [/^EOF while parsing a list$/, '列表没有结束（缺少 ]）'],
  [/^EOF while parsing an object$/, '对象没有结束（缺少 }）'],
  [/^EOF while parsing a string$/, '字符串没有结束（缺少 "）'],
  [/^EOF while parsing a value$/, '内容提前结束'],
  [/^expected `,` or `\]`$/, '此处应为逗号或 ]'],
  [/^expected `,` or `\}`$/, '此处应为逗号或 }'],
  [/^expected `:`$/, '此处应为冒号'],
  [/^expected (value|ident)$/, '此处应为一个值'],
  [/^trailing comma$/, '多余的逗号'],
  [/^trailing characters$/, '值后面还有多余内容'],
  [/^invalid escape$/, '无效的转义'],
  [/^invalid number$/, '无效的数字'],
  [/^number out of range$/, '数字超出范围'],
  [/^control character .* found while parsing a string$/, '字符串中有未转义的控制字符'],
  [/^invalid type: .*$/, '值的类型不对'],
  [/^missing field `[^`]*`$/, '缺少必需的字段'],
  [/^unknown variant .*$/, '不认识的取值'],
];

const GIT_ERRORS: [RegExp, string][] = [
  [/not a valid object name/, '找不到这个提交、分支或标签'],
  [/not a git repository/, '这里不是 git 仓库'],
  [/unknown revision|bad revision|ambiguous argument/, '无法识别这个版本或路径'],
  [/invalid reference|couldn't find remote ref/, '找不到这个分支或引用'],
  [/already (checked out|used by worktree)/, '这个分支已在另一个工作区检出'],
  [/already exists/, '目标已存在'],
  [/is not a working tree|is a main working tree/, '这不是可移除的工作区'],
  [/unable to (create|write)|could not lock/, 'git 无法写入仓库文件'],
];

const OS_ERROR = /(?:([A-Z][A-Za-z ,'-]*?) )?\(os error (\d+)\)/g;
const BARE_OS = new RegExp(`(^|[^（(A-Za-z])(${Object.keys(OS_ERRORS).join('|')})(?! \\(os error)(?![A-Za-z])`, 'g');
const JSON_AT = /([^\n]*?) at line (\d+) column (\d+)/g;
const GIT_FATAL = /(^|\n|：|: )(fatal: [^\n]*)/g;

function explainOs(text: string): string {
  const withCode = text.replace(OS_ERROR, (whole, description: string | undefined, code: string) => {
    const zh = description ? OS_ERRORS[description] : undefined;
    return `${zh ?? `系统错误 ${code}`}（${whole}）`;
  });
  if (withCode !== text) return withCode;
  return text.replace(BARE_OS, (_whole, lead: string, description: string) => `${lead}${OS_ERRORS[description]}（${description}）`);
}

function explainJson(text: string): string {
  return text.replace(JSON_AT, (whole, described: string, line: string, column: string) => {
    // The reader's description follows whatever prefix the message carries ("…解析失败: ").
    const starts = [0, ...[...described.matchAll(/: |：/g)].map((m) => m.index! + m[0].length)];
    for (const start of starts) {
      const description = described.slice(start);
      const zh = JSON_ERRORS.find(([pattern]) => pattern.test(description))?.[1];
      if (zh) {
        const at = ` at line ${line} column ${column}`;
        return `${described.slice(0, start)}JSON 格式错误：第 ${line} 行第 ${column} 列，${zh}（${description}${at}）`;
      }
    }
    return whole;
  });
}

function explainGit(text: string): string {
  return text.replace(GIT_FATAL, (_whole, lead: string, message: string) => {
    const zh = GIT_ERRORS.find(([pattern]) => pattern.test(message))?.[1];
    return `${lead}git 报错${zh ? `（${zh}）` : ''}：${message}`;
  });
}

export function explainError(text: string): string {
  return explainGit(explainJson(explainOs(text)));
}

// A check's result line as the backend records it, `["grep","-q","x"] → exit status: 0`, shown as
// the command a shell user would type and the outcome in Chinese.
const CHECK_LINE = /^(\[.*\]) → (exit status: (-?\d+)|signal: (\d+)[^\n]*)$/gm;

export function explainCheckDetail(detail: string): string {
  const lines = detail.replace(CHECK_LINE, (whole, label: string, _status, code?: string, signal?: string) => {
    let argv: unknown;
    try {
      argv = JSON.parse(label);
    } catch {
      return whole;
    }
    if (!Array.isArray(argv) || !argv.every((a) => typeof a === 'string')) return whole;
    const end = code !== undefined ? `退出码 ${code}` : `被信号 ${signal} 结束`;
    return `${shellWords(argv)} → ${end}`;
  });
  return explainError(lines);
}
