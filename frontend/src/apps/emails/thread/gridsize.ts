// How many cells a CSS grid may make, read from its declarations as the
// parsed style serialises them. WebKit lays a grid out over the whole
// matrix of its tracks, so a grid costs its rows times its columns: those
// its templates list and those its items reach by their lines and spans
// or add by being placed one after another. An upper bound, not a layout.

/** The template's tracks past which a repeat() is not read: the declaration goes (prepare.ts). */
export const MAX_TRACKS = 100;

/** The top-level tokens of a track list, each with what it holds in parentheses. */
function tokens(value: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let token = "";
  for (const c of value) {
    if (depth === 0 && /\s/.test(c)) {
      if (token) out.push(token);
      token = "";
      continue;
    }
    if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    token += c;
  }
  if (token) out.push(token);
  return out;
}

/**
 * The tracks of a grid-template-rows or -columns value: each size one,
 * repeat(n, list) n times its list; an automatic repeat (auto-fill,
 * auto-fit) as MAX_TRACKS, which is what one costs at most here.
 */
export function templateTracks(value: string): number {
  const names = value.replace(/\[[^\]]*\]/g, " ").trim();
  if (names === "" || /^(?:none|subgrid|masonry)\b/i.test(names)) return 0;
  let count = 0;
  for (const token of tokens(names)) {
    const repeat = /^repeat\(\s*([^,]*),(.*)\)$/is.exec(token);
    if (!repeat) {
      count++;
      continue;
    }
    const times = /^\d+$/.test(repeat[1].trim()) ? Number(repeat[1]) : MAX_TRACKS;
    count += times * Math.max(1, templateTracks(repeat[2]));
  }
  return count;
}

/** The rows and columns of a grid-template-areas value: one row per string, its names the columns. */
export function areaTracks(value: string): { rows: number; columns: number } {
  const rows = Array.from(value.matchAll(/"([^"]*)"/g), (m) => m[1].trim().split(/\s+/).filter(Boolean).length);
  return { rows: rows.length, columns: Math.max(0, ...rows) };
}

/**
 * Where an item stands on one axis, from its -start and -end values: how
 * many tracks it spans, and how far from the grid's first line it reaches
 * (a line number counts by its size: a negative one reaches as far before).
 */
export function itemPlacement(start: string, end: string): { span: number; reach: number } {
  let span = 1;
  const lines: number[] = [];
  for (const value of [start, end]) {
    const n = /-?\d+/.exec(value);
    if (/\bspan\b/i.test(value)) span = Math.max(span, n ? Math.abs(Number(n[0])) : 1);
    else if (n) lines.push(Number(n[0]));
  }
  if (lines.length === 2) return { span: Math.max(span, Math.abs(lines[0] - lines[1])), reach: Math.max(...lines.map(Math.abs)) };
  return { span, reach: (lines.length === 1 ? Math.abs(lines[0]) : 0) + span };
}

export interface GridShape {
  /** The template's tracks, listed or named by areas. */
  rows: number;
  columns: number;
  /** Items placed in columns one after another (grid-auto-flow: column). */
  columnFlow: boolean;
}

/**
 * The cells a grid makes at most. Across the flow the grid is as wide as
 * its template or the furthest any item reaches; along it, it grows by each
 * item's span beyond the furthest reach.
 */
export function gridCells(shape: GridShape, items: Iterable<{ row: { span: number; reach: number }; column: { span: number; reach: number } }>): number {
  let rows = shape.rows;
  let columns = shape.columns;
  let along = 0;
  for (const { row, column } of items) {
    rows = Math.max(rows, row.reach);
    columns = Math.max(columns, column.reach);
    along += shape.columnFlow ? column.span : row.span;
  }
  return shape.columnFlow ? rows * (columns + along) : (rows + along) * columns;
}
