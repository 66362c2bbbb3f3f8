// The open thread in Debian's Chromium: 20 open HTML messages of 50-200 KB
// built and sized, against the mock back end; and the preparation of a body
// per 100 KB beside DOMParser alone on the same text. Prints each figure
// beside its limit. Run after `npm run build` with `npx vite-node bench/thread.ts`.

import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, type Rollup } from "vite";
import { Harness } from "../e2e/harness";
import { newMessage } from "../src/mock/mail";
import { newsletter } from "./newsletter";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const SIZED_MS = 1000;
const PREPARE_MS_PER_100KB = 10;
const MESSAGES = 20;

const line = (what: string, value: number, limit: number, extra = "") =>
  console.log(`thread: ${what}: ${value.toFixed(1)} ms (limit ${limit} ms${extra}) ${value <= limit ? "ok" : "OVER"}`);

async function sized(): Promise<void> {
  const h = new Harness();
  await h.start({ threadsPerAccount: 5 });
  try {
    h.backend.settings = { ...h.backend.settings, columnGroups: { "": ["junk"] } };
    const junk = h.backend.account("Work")!.folders.get("Junk")!;
    const ids: string[] = [];
    let bytes = 0;
    for (let i = 0; i < MESSAGES; i++) {
      const html = newsletter(50_000 + Math.round((150_000 * i) / (MESSAGES - 1)), i + 1);
      bytes += html.length;
      const m = newMessage(junk, {
        flags: [],
        date: new Date(Date.UTC(2026, 0, 1, 8, i)).toISOString(),
        subject: "Weekly digest",
        body: "digest",
        from: [{ name: "News", email: "news@shop.example" }],
        to: [{ name: "Sam", email: "sam@work.example" }],
        cc: null,
        messageId: `<digest-${i}@bench.example>`,
        references: ids.length ? [...ids] : null,
        size: html.length,
        listUnsubscribeURL: "",
        listUnsubscribeOneClick: false,
        html,
      });
      ids.push(m.messageId);
    }
    const p = await h.open({ app: "emails" });
    await p.page.setViewportSize({ width: 1600, height: 1000 });
    const item = p.page.locator('.column[data-folder="junk"] .email').first();
    await item.waitFor();
    // Opening, fetching the parts (the mock answers at once) and sizing the
    // frames built near the view; then scrolling until all 20 are built and
    // sized, each as it nears the view.
    const ms = await p.page.evaluate(async (count) => {
      const start = performance.now();
      (document.querySelector('.column[data-folder="junk"] .email') as HTMLElement).click();
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const sizedAll = () => {
        const frames = Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame"));
        return frames.length > 0 && frames.every((f) => parseFloat(f.style.height) > 0) ? frames.length : 0;
      };
      let inView = 0;
      let firstView = Infinity;
      const marks: Record<string, number> = {};
      const mark = (name: string, hit: boolean) => {
        if (hit && marks[name] === undefined) marks[name] = Math.round(performance.now() - start);
      };
      (window as unknown as { __marks: unknown }).__marks = marks;
      for (;;) {
        await frame();
        mark("messages", !!document.querySelector(".thread-panel .message"));
        mark("frame", !!document.querySelector("iframe.message-frame"));
        mark("sized", !!Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).find((f) => parseFloat(f.style.height) > 0));
        if (performance.now() - start > 60_000) return { firstView, all: Infinity, inView };
        if (firstView === Infinity) {
          inView = sizedAll();
          if (inView > 0) firstView = performance.now() - start;
          continue;
        }
        const waiting = document.querySelector(".message-frame-placeholder");
        if (waiting) {
          waiting.scrollIntoView();
          continue;
        }
        if (sizedAll() === count) return { firstView, all: performance.now() - start, inView };
      }
    }, MESSAGES);
    const marks = await p.page.evaluate(() => (window as unknown as { __marks: Record<string, number> }).__marks);
    if (process.env.MORVANE_BENCH_MARKS) console.log(JSON.stringify(marks));
    line(`opening ${MESSAGES} open messages of 50-200 KB (${(bytes / 1e6).toFixed(1)} MB): the ${ms.inView} frames near the view built and sized`, ms.firstView, SIZED_MS);
    line(`all ${MESSAGES} built and sized, scrolled to one after another`, ms.all, SIZED_MS);
    // Both figures include the parts' transfer through the loopback bridge
    // before any message shows; this is the view's own share.
    if (marks.messages !== undefined) {
      const shown = marks.messages;
      console.log(`thread: messages shown after ${shown} ms (the parts' transfer); from there: near the view sized in ${(ms.firstView - shown).toFixed(1)} ms, all ${MESSAGES} in ${(ms.all - shown).toFixed(1)} ms`);
    }
    if (h.foreign.length > 0) console.log(`thread: UNEXPECTED remote requests: ${h.foreign.length}`);
  } finally {
    await h.stop();
  }
}

async function bundle(): Promise<string> {
  const out = (await build({
    configFile: false,
    logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL("./prepare-entry.ts", import.meta.url)), formats: ["iife"], name: "MorvanePrepare" },
    },
  })) as Rollup.RollupOutput | Rollup.RollupOutput[];
  const chunk = (Array.isArray(out) ? out[0] : out).output[0];
  return chunk.type === "chunk" ? chunk.code : "";
}

interface PrepareGlobal {
  MorvanePrepare: {
    newsletter(size: number, seed?: number): string;
    prepareUntrusted(html: string): unknown;
    prepareTrusted(html: string): unknown;
  };
}

async function prepare(): Promise<void> {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><title>prepare bench</title>");
    await page.addScriptTag({ content: await bundle() });
    const figures = await page.evaluate(() => {
      const b = (globalThis as unknown as PrepareGlobal).MorvanePrepare;
      const median = (run: () => void) => {
        const times: number[] = [];
        for (let i = 0; i < 15; i++) {
          const t = performance.now();
          run();
          times.push(performance.now() - t);
        }
        return times.sort((x, y) => x - y)[7];
      };
      return [50_000, 100_000, 200_000].map((size) => {
        const html = b.newsletter(size);
        const per = 100_000 / html.length;
        return {
          size: html.length,
          parse: median(() => new DOMParser().parseFromString(html, "text/html")) * per,
          untrusted: median(() => b.prepareUntrusted(html)) * per,
          trusted: median(() => b.prepareTrusted(html)) * per,
        };
      });
    });
    for (const f of figures) {
      const kb = `${Math.round(f.size / 1000)} KB body, DOMParser alone ${f.parse.toFixed(1)} ms per 100 KB`;
      line(`prepare untrusted per 100 KB (${kb})`, f.untrusted, PREPARE_MS_PER_100KB);
      line(`prepare trusted per 100 KB (${kb})`, f.trusted, PREPARE_MS_PER_100KB);
    }
  } finally {
    await browser.close();
  }
}

// A shared or throttled machine slows every figure alike: this loop takes
// about 100 ms on an idle core of a current desktop.
{
  const start = performance.now();
  let sum = 0;
  for (let i = 0; i < 1e8; i++) sum += i;
  console.log(`machine check: 1e8 additions in ${(performance.now() - start).toFixed(0)} ms (${sum > 0 ? "about 100 ms when idle" : ""})`);
}
if (!process.env.MORVANE_BENCH_MARKS) await prepare();
await sized();
