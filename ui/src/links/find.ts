// The links a line of terminal text holds: web links, file: URLs and file paths with an optional
// "#L<start>[-<end>]" range. Only the text is looked at; the backend decides what a path means.

export type LinkKind = 'web' | 'local';

export interface FoundLink {
  kind: LinkKind;
  text: string;
  start: number; // code-unit offsets into the line, end exclusive
  end: number;
}

const RANGE = String.raw`(?:#L\d+(?:-L?\d+)?)?`;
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
    out.push({ kind: /^https?:\/\//.test(text) ? 'web' : 'local', text, start, end: start + text.length });
  }
  return out;
}
