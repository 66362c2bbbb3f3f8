// The open thread in Debian's Chromium: 20 open HTML messages of 50-200 KB
// built and sized, against the mock back end, beside what Chromium alone
// takes for the same documents and the same scroll; and the preparation of a
// body per 100 KB beside DOMParser alone (untrusted) and DOMPurify alone
// (trusted) on the same text. Prints each figure beside its limit. Run after
// `npm run build` with `npx vite-node bench/thread.ts`; among them, bodies
// built for cost, each one task of the page, beside its 200 ms limit.

import { chromium, type Page } from "playwright-core";
import { bundle as bundleEntry } from "./bundle";
import { Harness } from "../e2e/harness";
import { newMessage } from "../src/mock/mail";
import { newsletter } from "./newsletter";
import { machineCheck } from "./machine";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const SIZED_MS = 1000;
const PREPARE_MS_PER_100KB = 10;
const MESSAGES = 20;
// The longest one task of the page may take, whatever the body.
const TASK_MS = 200;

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
    const bodies: string[] = [];
    for (let i = 0; i < MESSAGES; i++) {
      const html = newsletter(50_000 + Math.round((150_000 * i) / (MESSAGES - 1)), i + 1);
      bytes += html.length;
      bodies.push(html);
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
    // Opening, fetching the parts (the mock answers at once), the smooth
    // scroll to the newest message and the frames near the view at its end
    // built and sized; then scrolling until all 20 are built and sized, each
    // as it nears the view.
    const ms = await p.page.evaluate(async (count) => {
      const start = performance.now();
      (document.querySelector('.column[data-folder="junk"] .email') as HTMLElement).click();
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const frames = () => Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame"));
      const sized = (f: HTMLIFrameElement) => parseFloat(f.style.height) > 0;
      const marks: Record<string, number> = {};
      const mark = (name: string, hit: boolean) => {
        if (hit && marks[name] === undefined) marks[name] = Math.round(performance.now() - start);
      };
      (window as unknown as { __marks: unknown }).__marks = marks;
      // The view rests once the opening scroll has ended (or none began soon
      // after the messages showed); it is done when nothing in the panel's
      // visible part waits to be built and every frame is sized.
      let scrolled = false;
      const resting = (panel: Element) => {
        if (!scrolled) {
          scrolled = true;
          panel.addEventListener("scroll", () => mark("scroll", true), { passive: true });
          panel.addEventListener("scrollend", () => {
            mark("scrollend", true);
            (window as unknown as { __scrolled: number }).__scrolled ??= panel.scrollTop;
          });
        }
        return marks.scrollend !== undefined || (marks.scroll === undefined && performance.now() - start - marks.messages > 150);
      };
      const viewDone = (panel: Element) => {
        const box = panel.getBoundingClientRect();
        const waiting = Array.from(panel.querySelectorAll(".message-frame-placeholder")).some((w) => {
          const r = w.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        });
        const shown = frames();
        return !waiting && shown.length > 0 && shown.every(sized) ? shown.length : 0;
      };
      let inView = 0;
      let firstView = Infinity;
      for (;;) {
        await frame();
        mark("messages", !!document.querySelector(".thread-panel .message"));
        mark("frame", frames().length > 0);
        mark("sized", frames().some(sized));
        if (performance.now() - start > 60_000) return { firstView, all: Infinity, inView };
        if (firstView === Infinity) {
          const panel = marks.messages !== undefined ? document.querySelector(".thread-content") : null;
          if (panel && resting(panel)) inView = viewDone(panel);
          if (inView > 0) firstView = performance.now() - start;
          continue;
        }
        const waiting = document.querySelector(".message-frame-placeholder");
        if (waiting) {
          waiting.scrollIntoView();
          continue;
        }
        const shown = frames();
        if (shown.length === count && shown.every(sized)) return { firstView, all: performance.now() - start, inView };
      }
    }, MESSAGES);
    const marks = await p.page.evaluate(() => (window as unknown as { __marks: Record<string, number> }).__marks);
    if (process.env.MORVANE_BENCH_MARKS) console.log(JSON.stringify(marks));
    // The newest message is the one the view goes to: its body is built on
    // the way, the bodies passed by are not.
    if (marks.sized !== undefined) line(`opening ${MESSAGES} open messages of 50-200 KB (${(bytes / 1e6).toFixed(1)} MB): the newest message's frame built and sized`, marks.sized, SIZED_MS);
    line(`opening, at rest after the opening scroll: the ${ms.inView} frames in view built and sized`, ms.firstView, SIZED_MS);
    line(`all ${MESSAGES} built and sized, scrolled to one after another`, ms.all, SIZED_MS);
    // Both figures include the parts' transfer through the loopback bridge
    // before any message shows; this is the view's own share.
    if (marks.messages !== undefined) {
      const shown = marks.messages;
      console.log(`thread: messages shown after ${shown} ms (the parts' transfer); from there: near the view sized in ${(ms.firstView - shown).toFixed(1)} ms, all ${MESSAGES} in ${(ms.all - shown).toFixed(1)} ms`);
      // Chromium's smooth scroll takes its own time over the distance.
      if (marks.scrollend !== undefined) console.log(`thread: the smooth scroll to the newest message ran from ${marks.scroll} to ${marks.scrollend} ms`);
    }
    const distance = await p.page.evaluate(() => (window as unknown as { __scrolled: number }).__scrolled);
    await floors(p.page, bodies, distance);
    if (h.foreign.length > 0) console.log(`thread: UNEXPECTED remote requests: ${h.foreign.length}`);
  } finally {
    await h.stop();
  }
}

/**
 * What Chromium takes without any of our code, on the same page: the 20
 * documents as written (their remote images refused by a policy) put into
 * frames one after another, each loaded and measured; and a smooth scroll
 * over the distance the opening scroll went.
 */
async function floors(page: Page, bodies: string[], distance: number | undefined): Promise<void> {
  const figures = await page.evaluate(
    async ({ bodies, distance }) => {
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:800px;height:1000px;overflow:auto;z-index:-1";
      document.body.append(host);
      const frames = () => new Promise((r) => requestAnimationFrame(r));
      const start = performance.now();
      for (const body of bodies) {
        const f = document.createElement("iframe");
        f.setAttribute("sandbox", "allow-same-origin");
        f.style.cssText = "display:block;width:100%;border:0";
        host.append(f);
        await new Promise<void>((loaded) => {
          f.addEventListener("load", () => loaded(), { once: true });
          f.srcdoc = `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">${body}`;
        });
        f.style.height = `${f.contentDocument!.body.scrollHeight}px`;
      }
      await frames();
      const loaded = performance.now() - start;
      let scroll = 0;
      if (distance) {
        host.replaceChildren();
        const filler = document.createElement("div");
        filler.style.height = `${distance + 2000}px`;
        const target = document.createElement("div");
        target.style.cssText = `position:absolute;top:${distance}px;height:10px`;
        host.style.position = "fixed";
        filler.style.position = "relative";
        filler.append(target);
        host.append(filler);
        host.scrollTop = 0;
        await frames();
        const began = performance.now();
        await new Promise<void>((ended) => {
          host.addEventListener("scrollend", () => ended(), { once: true });
          target.scrollIntoView({ behavior: "smooth", block: "start" });
        });
        scroll = performance.now() - began;
      }
      host.remove();
      return { loaded, scroll };
    },
    { bodies, distance },
  );
  console.log(`thread: reference, Chromium alone: the ${bodies.length} documents as written loaded into frames one after another and measured: ${figures.loaded.toFixed(1)} ms`);
  if (distance) console.log(`thread: reference, Chromium alone: a smooth scroll of ${Math.round(distance)} px: ${figures.scroll.toFixed(1)} ms`);
}


interface PrepareGlobal {
  MorvanePrepare: {
    newsletter(size: number, seed?: number): string;
    prepareUntrusted(html: string): unknown;
    prepareTrusted(html: string): unknown;
    purifyAlone(html: string): unknown;
  };
  gc(): void;
}

async function prepare(): Promise<void> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--js-flags=--expose-gc"],
  });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><title>prepare bench</title>");
    await page.addScriptTag({ content: await bundleEntry("./prepare-entry.ts", "MorvanePrepare") });
    const figures = await page.evaluate(() => {
      const g = globalThis as unknown as PrepareGlobal;
      const b = g.MorvanePrepare;
      // Each run starts after a full collection, outside its timing: a parse
      // otherwise pays for collecting the documents of the runs before it,
      // more or less by chance. The passes take turns, so a busy moment of
      // the machine falls on all of them alike; the median of each is shown.
      const runs = (passes: Record<string, () => void>) => {
        const times: Record<string, number[]> = {};
        for (let i = 0; i < 21; i++)
          for (const [name, run] of Object.entries(passes)) {
            g.gc();
            const t = performance.now();
            run();
            (times[name] ??= []).push(performance.now() - t);
          }
        const median: Record<string, number> = {};
        for (const [name, list] of Object.entries(times)) median[name] = list.sort((x, y) => x - y)[10];
        return median;
      };
      return [50_000, 100_000, 200_000].map((size) => {
        const html = b.newsletter(size);
        const per = 100_000 / html.length;
        const m = runs({
          parse: () => new DOMParser().parseFromString(html, "text/html"),
          untrusted: () => b.prepareUntrusted(html),
          purify: () => b.purifyAlone(html),
          trusted: () => b.prepareTrusted(html),
        });
        return { size: html.length, parse: m.parse * per, untrusted: m.untrusted * per, purify: m.purify * per, trusted: m.trusted * per };
      });
    });
    for (const f of figures) {
      const kb = `${Math.round(f.size / 1000)} KB body`;
      line(`prepare untrusted per 100 KB (${kb}; DOMParser alone ${f.parse.toFixed(1)} ms)`, f.untrusted, PREPARE_MS_PER_100KB);
      line(`prepare trusted per 100 KB (${kb}; DOMPurify alone with the same settings ${f.purify.toFixed(1)} ms)`, f.trusted, PREPARE_MS_PER_100KB);
    }

    // Bodies built for cost. What the back end refuses reaches the page as
    // its notice with the source as text (64 KB of it at most, here all
    // markup, escaped the longest); what it passes is nested at most 1024
    // deep. Each pass is one task of the page.
    const costly = await page.evaluate(() => {
      const g = globalThis as unknown as PrepareGlobal;
      const b = g.MorvanePrepare;
      const time = (run: () => void) => {
        const times: number[] = [];
        for (let i = 0; i < 5; i++) {
          g.gc();
          const t = performance.now();
          run();
          times.push(performance.now() - t);
        }
        return times.sort((x, y) => x - y)[2];
      };
      let attributes = "<div";
      for (let i = 0; i < 200_000; i++) attributes += ` a${i}`;
      attributes += ">x</div>";
      let wide = "";
      for (let e = 0; e < 3_000; e++) {
        wide += "<p";
        for (let i = 0; i < 64; i++) wide += ` onclick${i}=x`;
        wide += ">x</p>";
      }
      const bounded = `${"<div>".repeat(1024)}deep`;
      const escape = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
      // As the back end shows refused HTML: its source in pieces of 2 KB lines.
      const source = "<div>".repeat((64 * 1024) / 5);
      const pieces = Array.from({ length: Math.ceil(source.length / 2048) }, (_, i) => `<pre class="message-text">${escape(source.slice(i * 2048, (i + 1) * 2048))}</pre>`);
      const notice = `<p>This message is too complex to display formatted (${source.length} bytes of HTML): its source is shown as text.</p>${pieces.join("")}`;
      return {
        bounded: time(() => new DOMParser().parseFromString(bounded, "text/html")),
        boundedUntrusted: time(() => b.prepareUntrusted(bounded)),
        attributes: time(() => b.prepareUntrusted(attributes)),
        attributesParse: time(() => new DOMParser().parseFromString(attributes, "text/html")),
        wide: time(() => b.prepareUntrusted(wide)),
        wideParse: time(() => new DOMParser().parseFromString(wide, "text/html")),
        notice: time(() => b.prepareTrusted(notice)),
        noticeParse: time(() => new DOMParser().parseFromString(notice, "text/html")),
      };
    });
    line(`prepare untrusted, 1024 nested elements (DOMParser alone ${costly.bounded.toFixed(1)} ms)`, costly.boundedUntrusted, TASK_MS);
    line(`prepare untrusted, one element of 200,000 attributes (DOMParser alone ${costly.attributesParse.toFixed(1)} ms)`, costly.attributes, TASK_MS);
    line(`prepare untrusted, 3,000 elements of 64 handlers (DOMParser alone ${costly.wideParse.toFixed(1)} ms)`, costly.wide, TASK_MS);
    line(`prepare trusted, the notice of a refused body, 64 KB of markup as text (DOMParser alone ${costly.noticeParse.toFixed(1)} ms)`, costly.notice, TASK_MS);
  } finally {
    await browser.close();
  }
}

machineCheck();
if (!process.env.MORVANE_BENCH_MARKS) await prepare();
await sized();
