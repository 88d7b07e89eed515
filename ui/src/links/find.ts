// The links a line of terminal text holds: web links, file: URLs and file paths with an optional
// "#L<start>[-<end>]" range or the compilers' ":<line>[:<column>]". Only the text is looked at;
// the backend decides what a path means.

export type LinkKind = 'web' | 'local';

export interface FoundLink {
  kind: LinkKind;
  text: string;
  // What is opened: the text, with a ":<line>" suffix given as the "#L<line>" the backend reads.
  target: string;
  start: number; // code-unit offsets into the line, end exclusive
  end: number;
}

const RANGE = String.raw`(?:#L\d+(?:-L?\d+)?|:\d+(?::\d+)?)?`;
const NAME = String.raw`[\w.@%+~-]+`;
const PATTERN = new RegExp(
  [
    String.raw`https?:\/\/[^\s<>"'\`]+`,
    String.raw`file:[^\s<>"'\`]+`,
    // Absolute or ./ ../ ~/ paths, and relative ones with a folder part.
    String.raw`(?:~|\.{1,2})?\/(?:${NAME}\/)*${NAME}${RANGE}`,
    String.raw`${NAME}(?:\/${NAME})+${RANGE}`,
    // A bare file name needs an extension that starts with a letter.
    String.raw`[\w-]+\.[A-Za-z][\w]*${RANGE}`,
  ].join('|'),
  'g',
);

// Closing punctuation that ends a sentence rather than the link.
const TRAILING = /[.,;:!?)\]}>'"`]+$/;

export function findLinks(line: string): FoundLink[] {
  const out: FoundLink[] = [];
  for (const m of line.matchAll(PATTERN)) {
    const start = m.index ?? 0;
    // Inside a word (as in "a.b/c" after letters) the match is part of something else.
    if (start > 0 && /[\w/.:]/.test(line[start - 1])) continue;
    const text = m[0].replace(TRAILING, '');
    if (!text || text === '/' || text === '~') continue;
    const kind = /^https?:\/\//.test(text) ? 'web' : 'local';
    out.push({ kind, text, target: kind === 'local' ? lineSuffixAsRange(text) : text, start, end: start + text.length });
  }
  return out;
}

// "src/a.py:14" and "src/a.py:14:3" (a column is dropped) open at line 14.
function lineSuffixAsRange(text: string): string {
  if (/^file:/i.test(text)) return text;
  const m = /^(.*?):(\d+)(?::\d+)?$/.exec(text);
  return m ? `${m[1]}#L${m[2]}` : text;
}
