// Counts renders of the board's views by name, so that a test in the browser
// can tell which views an interaction re-rendered.
const counts: Record<string, number> = {};

export function countRender(name: string): void {
  counts[name] = (counts[name] ?? 0) + 1;
}

export function renderCounts(): Readonly<Record<string, number>> {
  return counts;
}

if (typeof window !== "undefined") Object.assign(window, { morvaneRenderCounts: renderCounts });
