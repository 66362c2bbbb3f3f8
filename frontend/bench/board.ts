// The board's first render and scrolling in Debian's Chromium, against the
// mock back end with large folders. Prints each figure beside its limit.
// Run after `npm run build` with `npx vite-node bench/board.ts`.

import { Harness } from "../e2e/harness";

const FIRST_COLUMNS_MS = 500;
const FIRST_RENDER_MS = 400;
const LONG_TASK_MS = 50;
const THREADS_PER_ACCOUNT = 1000;
const PAGE = 1000;

const line = (what: string, value: number, limit: number) =>
  console.log(`board: ${what}: ${value.toFixed(1)} ms (limit ${limit} ms) ${value <= limit ? "ok" : "OVER"}`);

const h = new Harness();
await h.start({ threadsPerAccount: THREADS_PER_ACCOUNT });
try {
  const settings = h.backend.settings;
  h.backend.settings = {
    ...settings,
    system: { ...(settings.system as object), batchSize: PAGE },
    columnGroups: { "": ["inbox", "sent", "archive", "Projects"] },
  };
  const p = await h.open({ app: "emails" });
  await p.page.setViewportSize({ width: 1600, height: 1000 });
  await p.page.locator(".column .email").first().waitFor({ timeout: 30000 });
  const times = await p.page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
    return { dcl: nav.domContentLoadedEventEnd };
  });
  const firstItem = await p.page.evaluate(() => performance.now());
  line("first threads on the board after DOMContentLoaded (upper bound)", firstItem - times.dcl, FIRST_COLUMNS_MS);

  const counts = await p.page.locator(".column").evaluateAll((cols) => cols.map((c) => c.querySelectorAll(".email").length));
  console.log(`board: threads per column: ${counts.join(", ")}`);

  // Render cost of the largest column alone: unmount it and mount it again
  // through a column change, timed until the browser has laid it out.
  const render = await p.page.evaluate(async () => {
    const w = window as any;
    const columns = w.settingsStore.getCurrentColumns();
    const start = performance.now();
    await w.settingsStore.setColumn("Projects", 0);
    await w.settingsStore.setColumn(columns[0] === "Projects" ? "inbox" : "inbox", 0);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - start;
  });
  line("re-mounting the inbox column with its threads", render, FIRST_RENDER_MS);

  const longest = await p.page.evaluate(async () => {
    const tasks: number[] = [];
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => tasks.push(e.duration)));
    observer.observe({ type: "longtask" });
    const list = document.querySelector(".column-list") as HTMLElement;
    for (let i = 0; i < 60; i++) {
      list.scrollTop += list.clientHeight / 2;
      await new Promise((r) => requestAnimationFrame(r));
    }
    observer.disconnect();
    return tasks.length ? Math.max(...tasks) : 0;
  });
  line("longest task while scrolling a column", longest, LONG_TASK_MS);
} finally {
  await h.stop();
}
