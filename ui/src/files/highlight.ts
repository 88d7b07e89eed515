// A small syntax colouring for the file preview: comments, strings, numbers and keywords of a few
// languages, found by one scan of the text. It colours; it does not parse.

export type TokenKind = 'plain' | 'keyword' | 'string' | 'comment' | 'number' | 'heading';

export interface Token {
  kind: TokenKind;
  text: string;
}

interface Language {
  keywords: Set<string>;
  lineComments: string[];
  blockComments: [string, string][];
  quotes: string[];
  multiLineQuotes: string[];
}

const words = (text: string) => new Set(text.split(/\s+/).filter(Boolean));

const JS_KEYWORDS = words(`
  abstract as async await break case catch class const continue debugger declare default delete do
  else enum export extends false finally for from function get if implements import in instanceof
  interface let new null of private protected public readonly return set static super switch this
  throw true try type typeof undefined var void while with yield`);

const C_KEYWORDS = words(`
  alignas alignof auto bool break case catch char class const constexpr continue default delete do
  double else enum explicit extern false float for friend goto if inline int long namespace new
  noexcept nullptr operator override private protected public return short signed sizeof static
  struct switch template this throw true try typedef typename union unsigned using virtual void
  volatile while include define ifdef ifndef endif pragma`);

const RUST_KEYWORDS = words(`
  as async await break const continue crate dyn else enum extern false fn for if impl in let loop
  match mod move mut pub ref return self Self static struct super trait true type unsafe use where
  while`);

const GO_KEYWORDS = words(`
  break case chan const continue default defer else fallthrough false for func go goto if import
  interface map nil package range return select struct switch true type var`);

const PY_KEYWORDS = words(`
  and as assert async await break class continue def del elif else except False finally for from
  global if import in is lambda None nonlocal not or pass raise return True try while with yield`);

const SH_KEYWORDS = words(`
  case do done elif else esac export fi for function if in local return set then until while`);

const cLike = (keywords: Set<string>, quotes = ['"', "'"], multiLineQuotes: string[] = []): Language => ({
  keywords,
  lineComments: ['//'],
  blockComments: [['/*', '*/']],
  quotes,
  multiLineQuotes,
});

const LANGUAGES: Record<string, Language> = {
  js: cLike(JS_KEYWORDS, ['"', "'"], ['`']),
  c: cLike(C_KEYWORDS),
  rust: cLike(RUST_KEYWORDS, ['"']),
  go: cLike(GO_KEYWORDS, ['"', "'"], ['`']),
  json: { keywords: words('true false null'), lineComments: [], blockComments: [], quotes: ['"'], multiLineQuotes: [] },
  css: { keywords: new Set(), lineComments: [], blockComments: [['/*', '*/']], quotes: ['"', "'"], multiLineQuotes: [] },
  python: { keywords: PY_KEYWORDS, lineComments: ['#'], blockComments: [], quotes: ['"', "'"], multiLineQuotes: [] },
  shell: { keywords: SH_KEYWORDS, lineComments: ['#'], blockComments: [], quotes: ['"', "'"], multiLineQuotes: [] },
  html: { keywords: new Set(), lineComments: [], blockComments: [['<!--', '-->']], quotes: ['"', "'"], multiLineQuotes: [] },
};

const BY_EXTENSION: Record<string, string> = {
  js: 'js', jsx: 'js', mjs: 'js', cjs: 'js', ts: 'js', tsx: 'js', mts: 'js', cts: 'js',
  c: 'c', h: 'c', cc: 'c', cpp: 'c', cxx: 'c', hpp: 'c', hh: 'c', java: 'c', cs: 'c',
  rs: 'rust', go: 'go', json: 'json', css: 'css', scss: 'css',
  py: 'python', sh: 'shell', bash: 'shell', zsh: 'shell',
  html: 'html', htm: 'html', xml: 'html', svg: 'html', vue: 'html',
  md: 'markdown', markdown: 'markdown',
};

// Past this size the preview is shown without colours: the scan is cheap, the spans are not.
export const HIGHLIGHT_LIMIT = 256 * 1024;

// The language of a file by its extension, or null for plain text.
export function languageOf(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null;
}

const isIdentStart = (c: string) => /[A-Za-z_$]/.test(c);
const isIdent = (c: string) => /[A-Za-z0-9_$]/.test(c);

function scan(text: string, lang: Language): Token[] {
  const out: Token[] = [];
  let plain = '';
  const push = (kind: TokenKind, value: string) => {
    if (plain) {
      out.push({ kind: 'plain', text: plain });
      plain = '';
    }
    out.push({ kind, text: value });
  };
  let i = 0;
  outer: while (i < text.length) {
    for (const [open, close] of lang.blockComments) {
      if (text.startsWith(open, i)) {
        const end = text.indexOf(close, i + open.length);
        const stop = end < 0 ? text.length : end + close.length;
        push('comment', text.slice(i, stop));
        i = stop;
        continue outer;
      }
    }
    for (const prefix of lang.lineComments) {
      if (text.startsWith(prefix, i)) {
        const end = text.indexOf('\n', i);
        const stop = end < 0 ? text.length : end;
        push('comment', text.slice(i, stop));
        i = stop;
        continue outer;
      }
    }
    const c = text[i];
    const multiLine = lang.multiLineQuotes.includes(c);
    if (multiLine || lang.quotes.includes(c)) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && (multiLine || text[j] !== '\n')) j += text[j] === '\\' ? 2 : 1;
      const stop = Math.min(text.length, text[j] === c ? j + 1 : j);
      push('string', text.slice(i, stop));
      i = stop;
      continue;
    }
    if (/[0-9]/.test(c) && (i === 0 || !isIdent(text[i - 1]))) {
      const m = /^[0-9][0-9A-Za-z_.]*/.exec(text.slice(i, i + 64))!;
      push('number', m[0]);
      i += m[0].length;
      continue;
    }
    if (isIdentStart(c)) {
      let j = i + 1;
      while (j < text.length && isIdent(text[j])) j++;
      const word = text.slice(i, j);
      if (lang.keywords.has(word)) push('keyword', word);
      else plain += word;
      i = j;
      continue;
    }
    plain += c;
    i++;
  }
  if (plain) out.push({ kind: 'plain', text: plain });
  return out;
}

function markdownLine(line: string): Token[] {
  if (/^\s{0,3}#{1,6}(\s|$)/.test(line)) return [{ kind: 'heading', text: line }];
  const out: Token[] = [];
  const parts = line.split(/(`[^`]*`)/);
  for (const part of parts) {
    if (!part) continue;
    out.push({ kind: part.startsWith('`') && part.endsWith('`') && part.length > 1 ? 'string' : 'plain', text: part });
  }
  return out;
}

// The text as lines of tokens; every character of the text is in exactly one token, line feeds
// excepted. Without a known language every line is one plain token.
export function highlight(text: string, language: string | null): Token[][] {
  const lines = text.split('\n');
  if (language === 'markdown') return lines.map(markdownLine);
  const lang = language ? LANGUAGES[language] : undefined;
  if (!lang || text.length > HIGHLIGHT_LIMIT) return lines.map((l) => (l ? [{ kind: 'plain', text: l }] : []));
  const result: Token[][] = [[]];
  for (const token of scan(text, lang)) {
    const segments = token.text.split('\n');
    segments.forEach((segment, n) => {
      if (n > 0) result.push([]);
      if (segment) result[result.length - 1].push({ kind: token.kind, text: segment });
    });
  }
  return result;
}
