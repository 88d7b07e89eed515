// Which option of an agent's question is highlighted on a terminal's screen rows. agy marks the
// highlighted choice with a pointer glyph before its text.

const POINTERS = ['❯', '›', '>', '▸', '▶', '►', '→', '➜', '●', '◉'];

// The row (from the bottom) on which the option is listed: the whole text, or for a text too long
// for one row its beginning, with nothing but markers before it (no letters: not an echo of it).
function rowOf(rows: string[], option: string, taken: Set<number>): { row: number; at: number } | null {
  const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
  const probes = [option];
  if (option.length > width - 8 && width > 16) probes.push(option.slice(0, width - 8));
  for (const probe of probes) {
    for (let row = rows.length - 1; row >= 0; row--) {
      if (taken.has(row)) continue;
      const at = rows[row].indexOf(probe);
      if (at >= 0 && !/\p{L}/u.test(rows[row].slice(0, at))) return { row, at };
    }
  }
  return null;
}

// The index of the highlighted option, or null when the options are not all on screen, on rows
// of their own, with exactly one of them marked. Longer options take their rows first, so that an
// option that is part of another one is not found on the other's row.
export function highlightedOption(rows: string[], options: string[]): number | null {
  const taken = new Set<number>();
  let marked: number | null = null;
  const order = options.map((_, i) => i).sort((a, b) => options[b].length - options[a].length);
  for (const i of order) {
    const place = rowOf(rows, options[i], taken);
    if (!place) return null;
    taken.add(place.row);
    const before = rows[place.row].slice(0, place.at);
    if (POINTERS.some((p) => before.includes(p))) {
      if (marked !== null) return null;
      marked = i;
    }
  }
  return marked;
}
