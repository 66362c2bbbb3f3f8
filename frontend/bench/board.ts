// The board in Debian's Chromium against the mock back end with large
// folders: the first threads after DOMContentLoaded, the render of four
// columns of a thousand threads, a rebuild that changes one thread, and
// scrolling a long column. Prints each figure beside its limit.
// Run after `npm run build` with `npx vite-node bench/board.ts`, or through
// bench/board.sh (make bench), which builds the page first.

import type { CDPSession, Page } from "playwright-core";
import { Harness } from "../e2e/harness";
import { firstThreadsShown, watchFirstThreads } from "./firstThreads";
import { machineCheck } from "./machine";

const FIRST_COLUMNS_MS = 500;
const FIRST_RENDER_MS = 400;
const REBUILD_SCRIPTING_MS = 16;
const LONG_TASK_MS = 50;
const FRAME_MS = 16.7;
const THREADS_PER_ACCOUNT = 1000;
const THREADS_PER_COLUMN = 1000;
const PAGE = 1000;
const COLUMNS = ["inbox", "sent", "archive", "Projects"];

let over = 0;
function line(what: string, value: number, limit: number, unit = "ms"): void {
  const ok = value <= limit;
  if (!ok) over++;
  const shown = unit === "ms" ? value.toFixed(1) : String(value);
  console.log(`board: ${what}: ${shown} ${unit} (limit ${limit} ${unit}) ${ok ? "ok" : "OVER"}`);
}

/**
 * Runs in the page before its scripts: counts the views each React commit
 * rendered, by the column (folder) they belong to, through the hook React
 * offers its developer tools (present in production builds too).
 */
function instrument(): void {
  interface Fiber {
    tag: number;
    flags: number;
    memoizedProps: Record<string, unknown> | null;
    child: Fiber | null;
    sibling: Fiber | null;
    return: Fiber | null;
    alternate: Fiber | null;
  }
  const bench = {
    /** When the page first logged each of these steps of its load. */
    steps: {} as Record<string, number>,
    counting: false,
    renders: {} as Record<string, { views: number; items: number }>,
  };
  (window as unknown as { __bench: typeof bench }).__bench = bench;

  const STEPS: Record<string, RegExp> = {
    "settings loaded": /^Settings loaded/,
    "first page requested": /^\[requestStore\] Fetch request \d+ started: Paginate/,
    "first page merged": /^Adding \d+ emails/,
    "first rebuild": /^\(re\)Processing/,
  };
  const log = console.log.bind(console);
  console.log = (...args: unknown[]) => {
    if (typeof args[0] === "string") {
      for (const [step, pattern] of Object.entries(STEPS)) {
        if (!(step in bench.steps) && pattern.test(args[0])) bench.steps[step] = performance.now();
      }
    }
    log(...args);
  };

  // The rebuild runs 250 ms after the last change of the load's burst: the
  // store's calls, seen through the global the page installs it as.
  let store: { processEmailChanges: (...args: unknown[]) => void } | undefined;
  Object.defineProperty(window, "mainEmailStore", {
    configurable: true,
    get: () => store,
    set(value: typeof store & object) {
      store = value;
      const request = value.processEmailChanges.bind(value);
      value.processEmailChanges = (...args: unknown[]) => {
        if (!("first rebuild" in bench.steps)) bench.steps["last change before it"] = performance.now();
        request(...args);
      };
    },
  });

  const PERFORMED_WORK = 1;
  const COMPONENT_TAGS = new Set([0, 1, 11, 14, 15]);
  const folderOf = (fiber: Fiber): string => {
    for (let at: Fiber | null = fiber; at; at = at.return) {
      const folder = at.memoizedProps?.folder;
      if (typeof folder === "string") return folder;
    }
    return "(board)";
  };
  // A fiber rendered in this commit when it is new or did work; a subtree
  // whose children are those of the last commit was not visited at all.
  const walk = (top: Fiber) => {
    const stack: Fiber[] = [top];
    while (stack.length > 0) {
      const fiber = stack.pop()!;
      const rendered = fiber.alternate === null || (fiber.flags & PERFORMED_WORK) !== 0;
      if (rendered && COMPONENT_TAGS.has(fiber.tag)) {
        const folder = folderOf(fiber);
        const count = (bench.renders[folder] ??= { views: 0, items: 0 });
        count.views++;
        if (fiber.memoizedProps?.thread !== undefined && fiber.tag === 15) count.items++;
      }
      if (fiber.alternate !== null && fiber.child === fiber.alternate.child) continue;
      for (let c = fiber.child; c; c = c.sibling) stack.push(c);
    }
  };
  (window as unknown as Record<string, unknown>).__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
    onCommitFiberRoot: (_id: number, root: { current: Fiber }) => {
      if (bench.counting && root.current.child) walk(root.current.child);
    },
  };
}

type BenchWindow = Window & {
  __bench: {
    steps: Record<string, number>;
    counting: boolean;
    renders: Record<string, { views: number; items: number }>;
  };
  // The page's stores, as it installs them for debugging.
  [store: string]: unknown;
};

/** Waits until no fetch request has run and no column has changed its item count for a second. */
async function quiet(page: Page): Promise<void> {
  await page.waitForFunction(
    () => {
      const w = window as unknown as BenchWindow & { requestStore: { props: { fetchRequests: object } }; __quiet?: { since: number; items: string } };
      const items = [...document.querySelectorAll(".column-list")].map((l) => l.childElementCount).join(",");
      const busy = Object.keys(w.requestStore.props.fetchRequests).length > 0;
      if (busy || w.__quiet?.items !== items) w.__quiet = busy ? undefined : { since: performance.now(), items };
      return w.__quiet !== undefined && performance.now() - w.__quiet.since >= 1000;
    },
    undefined,
    { polling: 100, timeout: 60_000 },
  );
}

async function scriptSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "ScriptDuration")?.value ?? 0;
}

machineCheck();

const h = new Harness();
await h.start({ threadsPerAccount: THREADS_PER_ACCOUNT }, { interceptForeign: false });
try {
  const settings = h.backend.settings;
  const open = async (batchSize: number) => {
    h.backend.settings = {
      ...settings,
      system: { ...(settings.system as object), batchSize },
      columnGroups: { "": COLUMNS },
    };
    return h.open({ app: "emails" }, undefined, async (page) => {
      await page.setViewportSize({ width: 1600, height: 1000 });
      await page.addInitScript(instrument);
      await page.addInitScript(watchFirstThreads, ".column .email");
    });
  };

  // 1. The first threads on screen, counted from DOMContentLoaded, as the
  // page opens on these big mailboxes with the program's own page size; then
  // with pages of a thousand, as loaded for the figures below.
  const firstThreads = async (opened: Awaited<ReturnType<typeof open>>) => {
    // Told by a console line: polling from here would run Playwright's
    // injected script in the page during the load being timed.
    const logged = opened.lines().find((l) => firstThreadsShown(l) !== null);
    const shown = firstThreadsShown(
      logged ?? (await opened.page.waitForEvent("console", { predicate: (m) => firstThreadsShown(m.text()) !== null, timeout: 60_000 })).text(),
    )!;
    return opened.page.evaluate((shownAt) => {
      const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
      const bench = (window as unknown as BenchWindow).__bench;
      const dcl = nav.domContentLoadedEventEnd;
      const steps = Object.entries(bench.steps).sort(([, a], [, b]) => a - b);
      return { ms: shownAt - dcl, steps: steps.map(([step, at]) => `${step} ${(at - dcl).toFixed(0)} ms`).join(", ") };
    }, shown.page);
  };
  // Where the time goes: the rebuild waits 250 ms after the last change of
  // the load's burst (pages, look-ups of missing parents, first syncs that
  // brought mail, the preloaded folders when the load outlasts their start).
  const defaultPage = (settings.system as { batchSize: number }).batchSize;
  const first = await firstThreads(await open(defaultPage));
  line(`first threads on the board after DOMContentLoaded (pages of ${defaultPage}, the program's default)`, first.ms, FIRST_COLUMNS_MS);
  console.log(`board: after DOMContentLoaded: ${first.steps}`);
  await h.closePages();
  // BOARD_FIRST_ONLY=1: the first figure alone, a few times over, for work on the load.
  const repeat = Number(process.env.BOARD_FIRST_ONLY ?? 0);
  if (repeat > 0) {
    for (let i = 1; i < repeat; i++) {
      const again = await firstThreads(await open(defaultPage));
      console.log(`board: again: ${again.ms.toFixed(1)} ms; after DOMContentLoaded: ${again.steps}`);
      await h.closePages();
    }
    process.exit(0);
  }

  const p = await open(PAGE);
  const page = p.page;
  const big = await firstThreads(p);
  console.log(`board: first threads with pages of ${PAGE}: ${big.ms.toFixed(1)} ms; after DOMContentLoaded: ${big.steps}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await quiet(page);
  const loaded = await page.evaluate(() => [...document.querySelectorAll(".column")].map((c) => c.querySelectorAll(".email").length));
  console.log(`board: threads per column once loaded: ${loaded.join(", ")}`);

  // 2. Four columns receiving a thousand threads each, from empty to
  // painted: the render of a first load.
  const render = await page.evaluate(async ({ columns, perColumn }) => {
    const w = window as unknown as BenchWindow & { mainEmailStore: any };
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const store = w.mainEmailStore;
    const byFolder: Map<string, any[]> = store.buildFolderThreads();
    const custom = columns.filter((c) => !["inbox", "sent", "drafts", "archive", "junk", "trash"].includes(c));
    // Threads that no custom column on show claims, for topping up.
    const spare = [...new Set([...byFolder.values()].flat())].filter((t) => !t.allFolderNames.some((f: string) => custom.includes(f)));
    const unclaimed = new Set(spare);
    const lists = columns.map((c) => {
      // Without the threads a custom column on show claims from a special one.
      const own = (byFolder.get(c) ?? []).filter((t) => custom.includes(c) || unclaimed.has(t));
      const list = [...own];
      const taken = new Set(own);
      for (const t of spare) {
        if (list.length >= perColumn) break;
        if (!taken.has(t)) list.push(t);
      }
      return list.slice(0, perColumn);
    });
    const stores = columns.map((c) => store.deps.columns.columnStore(c));
    for (const s of stores) s.setThreads([], { forceProcess: true });
    await painted();
    // Cheap enough to run every frame: a selector over every item is not.
    const count = () =>
      columns.map((c) => (document.querySelector(`.column[data-folder="${c}"] .column-list`)?.childElementCount ?? 1) - 1);
    const tasks: number[] = [];
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => tasks.push(e.duration)));
    observer.observe({ type: "longtask" });
    const start = performance.now();
    stores.forEach((s, i) => s.setThreads(lists[i], { forceProcess: true }));
    await painted();
    const ms = performance.now() - start;
    const firstShown = count();
    // Then until every thread is in the document (a bounded wait).
    const want = lists.reduce((n, l) => n + l.length, 0);
    while (count().reduce((a, b) => a + b, 0) < want && performance.now() - start < 60_000) await painted();
    const allMs = performance.now() - start;
    observer.disconnect();
    const all = count();
    // Back to the store's own threads.
    store._processEmailChanges({ forceProcess: true });
    await painted();
    return { ms, firstShown, allMs, all, longest: tasks.length ? Math.max(...tasks) : 0 };
  }, { columns: COLUMNS, perColumn: THREADS_PER_COLUMN });
  line(`first render of ${COLUMNS.length} columns of ${THREADS_PER_COLUMN} threads, until the first ${render.firstShown.join(" + ")} are painted`, render.ms, FIRST_RENDER_MS);
  console.log(`board: all ${render.all.join(" + ")} threads of those columns in the document after ${render.allMs.toFixed(1)} ms`);
  line("longest task while they were mounted", render.longest, LONG_TASK_MS);

  // 3. A rebuild in which one inbox thread is read: only its column renders.
  await quiet(page);
  const picked = await page.evaluate(() => {
    const w = window as unknown as BenchWindow & { mainEmailStore: any };
    const store = w.mainEmailStore;
    const threads: any[] = store.deps.columns.columnStore("inbox").props.threads ?? [];
    const thread = threads.find((t) => t.unread && !t.mergedThreads && t.allFolderNames.length === 1);
    if (!thread) return null;
    store.setEmailsRead(thread.map((m: any) => m.accountMessageId));
    const start = performance.now();
    (w as any).__rebuilt = store.buildFolderThreads();
    return { hash: thread.hash as string, threadingMs: performance.now() - start };
  });
  if (!picked) throw new Error("bench: no unread thread in the inbox column alone");
  const before = await scriptSeconds(cdp);
  const rebuild = await page.evaluate(async (hash) => {
    const w = window as unknown as BenchWindow & { mainEmailStore: any; __rebuilt: unknown };
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    w.__bench.renders = {};
    w.__bench.counting = true;
    w.mainEmailStore.handOver(w.__rebuilt, false);
    const item = () => document.querySelector(`.column[data-folder="inbox"] .email[data-hash="${CSS.escape(hash)}"]`);
    const read = () => item() !== null && !item()!.classList.contains("unread");
    const start = performance.now();
    while (!read() && performance.now() - start < 10_000) await painted();
    await painted();
    w.__bench.counting = false;
    return { renders: w.__bench.renders, read: read(), ms: performance.now() - start };
  }, picked.hash);
  const scripting = ((await scriptSeconds(cdp)) - before) * 1000;
  const renders = Object.entries(rebuild.renders).map(([f, c]) => `${f} ${c.views} views (${c.items} items)`);
  const others = Object.keys(rebuild.renders).filter((f) => f !== "inbox");
  console.log(`board: a rebuild reading one inbox thread re-rendered: ${renders.join(", ") || "nothing"}; the item shows it read: ${rebuild.read} (after ${rebuild.ms.toFixed(1)} ms)`);
  line("other columns re-rendered by that rebuild", others.length, 0, "columns");
  line("scripting of that rebuild's hand-over and re-render", scripting, REBUILD_SCRIPTING_MS);
  console.log(`board: threading of that rebuild: ${picked.threadingMs.toFixed(1)} ms (the threading bench holds its limit)`);

  // 4. Scrolling the longest column half a view per frame.
  const scroll = await page.evaluate(async () => {
    const tasks: number[] = [];
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => tasks.push(e.duration)));
    observer.observe({ type: "longtask" });
    const lists = [...document.querySelectorAll<HTMLElement>(".column-list")];
    const list = lists.reduce((a, b) => (b.scrollHeight > a.scrollHeight ? b : a));
    const frames: number[] = [];
    let last = await new Promise<number>((r) => requestAnimationFrame(r));
    for (let i = 0; i < 120; i++) {
      list.scrollTop += list.clientHeight / 2;
      const now = await new Promise<number>((r) => requestAnimationFrame(r));
      frames.push(now - last);
      last = now;
    }
    await new Promise((r) => setTimeout(r, 100));
    observer.disconnect();
    frames.sort((a, b) => a - b);
    return {
      longest: tasks.length ? Math.max(...tasks) : 0,
      frame95: frames[Math.floor(frames.length * 0.95)],
      items: list.querySelectorAll(".email").length,
      scrolled: list.scrollTop,
    };
  });
  console.log(`board: scrolled a column of ${scroll.items} threads by ${Math.round(scroll.scrolled)} px`);
  line("longest task while scrolling", scroll.longest, LONG_TASK_MS);
  line("95th percentile frame while scrolling", scroll.frame95, FRAME_MS);
} finally {
  await h.stop();
}
if (over > 0) console.log(`board: ${over} figure(s) over their limit`);
