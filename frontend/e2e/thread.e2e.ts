import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { newMessage, type MockMessage } from "../src/mock/mail";
import { HOSTILE } from "./fixtures/hostile";
import { Harness, type OpenedPage } from "./harness";

// The open thread in Chromium: hostile bodies in sandboxed frames and in the
// page, consent to remote images, the page's listeners on the frames, dark
// frames, heights, embedded images, attachments and failures. The board shows
// only the junk folder, which holds what a test puts there.

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
let saved: Record<string, unknown>;
beforeEach(() => {
  saved = h.backend.settings;
  h.backend.settings = { ...saved, columnGroups: { "": ["junk"] } };
  junk().messages.clear();
  h.backend.alwaysShowImages.clear();
  h.foreign.length = 0;
  h.backend.calls.length = 0;
});
afterEach(async () => {
  h.backend.settings = saved;
  await h.reset();
});

const junk = () => h.backend.account("Work")!.folders.get("Junk")!;
const MALLORY = { name: "Mallory", email: "mallory@evil.example" };
const ALICE = { name: "Alice", email: "alice@friends.example" };
let counter = 0;

function add(over: Partial<MockMessage>): MockMessage {
  counter++;
  return newMessage(junk(), {
    flags: [],
    date: new Date(Date.UTC(2026, 0, 10, 8, 0, counter)).toISOString(),
    subject: "Hostile",
    body: "text",
    from: [MALLORY],
    to: [{ name: "Sam Example", email: "sam@work.example" }],
    cc: null,
    messageId: `<thread-${counter}@test.example>`,
    references: null,
    size: 1000,
    listUnsubscribeURL: "",
    listUnsubscribeOneClick: false,
    ...over,
  });
}

/** A thread of messages, each replying to the one before. */
function addThread(bodies: Array<Partial<MockMessage>>): MockMessage[] {
  const ids: string[] = [];
  return bodies.map((over) => {
    const m = add({ references: ids.length ? [...ids] : null, ...over });
    ids.push(m.messageId);
    return m;
  });
}

interface Opened extends OpenedPage {
  /** Calls of top.__xss and dialogs: a script ran. */
  ran: string[];
  /** Every request the page made after the thread opened. */
  requests: string[];
}

async function openThread(prepare?: (page: Page) => Promise<unknown>, wait = ".thread-panel .message", timeout = 30_000): Promise<Opened> {
  const ran: string[] = [];
  const requests: string[] = [];
  let opened = false;
  const p = await h.open({ app: "emails" }, undefined, async (page) => {
    await page.exposeFunction("__xss", (n: unknown) => ran.push(`__xss(${String(n)})`));
    page.on("dialog", (d) => {
      ran.push(`dialog: ${d.message()}`);
      void d.dismiss();
    });
    page.on("request", (r) => opened && requests.push(r.url()));
    await prepare?.(page);
  });
  await p.page.setViewportSize({ width: 1400, height: 900 });
  await p.page.locator('.column[data-folder="junk"] .email').first().click();
  opened = true;
  await p.page.locator(wait).first().waitFor({ timeout });
  return { ...p, ran, requests };
}

/** The open messages' frames, read from the page (no script runs inside them). */
function frames(page: Page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).map((f) => ({
      sandbox: f.getAttribute("sandbox"),
      url: f.contentWindow?.location.href ?? "",
      policy: f.contentDocument?.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content") ?? "",
      html: f.contentDocument?.body?.innerHTML ?? "",
      dark: f.contentDocument?.documentElement?.classList.contains("dark") ?? false,
      height: f.getBoundingClientRect().height,
    })),
  );
}

/** Brings every message that waits for its frame into view until none waits. */
// Bounded by time, not by tries: on a loaded machine each body takes longer
// to build, and a count of tries ran out before the last one.
async function scrollThrough(page: Page): Promise<void> {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const left = await page.evaluate(() => {
      const waiting = document.querySelectorAll(".message-frame-placeholder");
      waiting[0]?.scrollIntoView();
      return waiting.length;
    });
    if (left === 0) return;
    await page.waitForTimeout(20);
  }
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(tmpdir(), `morvane-thread-${name}.png`) });
const FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'self' 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";
const calls = (method: string) => h.backend.callsOf(method).map((c) => c.args);

describe("hostile bodies", () => {
  it("run no script, fetch nothing remote and navigate nowhere, untrusted and trusted", async () => {
    addThread(HOSTILE.flatMap((html, i) => [{ html: `<p>vector ${i}</p>${html}` }, { html: `<p>vector ${i}</p>${html}`, htmlTrusted: true }]));
    const p = await openThread();
    await p.page.locator(".thread-panel .message").nth(HOSTILE.length * 2 - 1).waitFor();
    await scrollThrough(p.page);
    // A frame is there before its document is: wait for each one's policy.
    await expect
      .poll(async () => (await frames(p.page)).filter((f) => f.policy !== "").length, { timeout: 30_000 })
      .toBe(HOSTILE.length);
    expect((await frames(p.page)).length).toBe(HOSTILE.length);
    const shown = await frames(p.page);
    for (const f of shown) {
      expect(f.sandbox).toBe("allow-same-origin");
      expect(f.policy).toBe(FRAME_POLICY);
      expect(f.url).toBe("about:srcdoc");
    }
    expect(await p.page.locator(".message-html").count()).toBe(HOSTILE.length);

    // Every link, clicked and middle-clicked, in the frames and in the page.
    const linkCount = await p.page.evaluate(() => {
      const docs: ParentNode[] = [
        ...Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).map((f) => f.contentDocument!),
        ...Array.from(document.querySelectorAll(".message-html")),
      ];
      let n = 0;
      for (const d of docs) {
        for (const a of Array.from(d.querySelectorAll("a, area"))) {
          a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
          a.dispatchEvent(new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
          n++;
        }
      }
      return n;
    });
    expect(linkCount).toBeGreaterThan(10);

    // Remote addresses live only in held-back attributes (and in links).
    const live = await p.page.evaluate(() => {
      const roots: ParentNode[] = [
        ...Array.from(document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")).map((f) => f.contentDocument!),
        ...Array.from(document.querySelectorAll(".message-html")),
      ];
      const found: string[] = [];
      for (const root of roots) {
        for (const el of Array.from(root.querySelectorAll("*"))) {
          for (const a of Array.from(el.attributes)) {
            if (a.name.startsWith("original-") || ((el.localName === "a" || el.localName === "area") && a.name.endsWith("href"))) continue;
            if (/evil\.example/i.test(a.value)) found.push(`<${el.localName} ${a.name}="${a.value}">`);
          }
        }
      }
      return found;
    });
    expect(live).toEqual([]);
    await p.page.waitForTimeout(500);
    await shot(p.page, "hostile");

    expect(p.ran).toEqual([]);
    expect(h.foreign).toEqual([]);
    const origin = h.server.origin;
    // The page's own bundled fonts may load while the thread shows.
    const own = p.requests.filter(
      (u) => !u.startsWith(`${origin}/bridge/`) && u !== `${origin}/iframe/inject.css` && !/^\/assets\/[^/]+\.woff2$/.test(u.slice(origin.length)),
    );
    expect(own).toEqual([]);
    expect(p.page.url()).toContain("app=emails");
    for (const f of await frames(p.page)) expect(f.url).toBe("about:srcdoc");
    // Only web and mail addresses went to the browser.
    const opened = calls("AppService.OpenLink").map((a) => String(a[0]));
    expect(opened.length).toBeGreaterThan(0);
    for (const url of opened) expect(url).toMatch(/^(https?:|mailto:)/);
    expect(opened).not.toContain("file:///etc/passwd");
    // Nothing else was even handed to the opener.
    expect(p.lines().filter((l) => l.includes("[links]"))).toEqual([]);
    expect(p.errors).toEqual([]);
  }, 120_000);

  it("follows a click on an image map's area through the back end and leaves the frame in place", async () => {
    const map = (id: string) =>
      `<p>map</p><img id="${id}" usemap="#m" width="80" height="80" src="data:image/gif;base64,R0lGODlhAQABAAAAACw="><map name="m"><area shape="rect" coords="0,0,40,80" href="https://example.org/area"><area shape="rect" coords="40,0,80,80" href="javascript:top.__xss(1)"></map>`;
    addThread([{ html: map("untrusted") }]);
    const p = await openThread();
    await frameReady(p.page, 0, "#untrusted");
    const at = await p.page.evaluate(() => {
      const f = document.querySelector<HTMLIFrameElement>("iframe.message-frame")!;
      const r = f.contentDocument!.getElementById("untrusted")!.getBoundingClientRect();
      const o = f.getBoundingClientRect();
      return { x: o.left + r.left, y: o.top + r.top + 40 };
    });
    await p.page.mouse.click(at.x + 20, at.y);
    await p.page.mouse.click(at.x + 60, at.y);
    await expect.poll(() => calls("AppService.OpenLink")).toEqual([["https://example.org/area"]]);
    await p.page.waitForTimeout(300);
    expect((await frames(p.page))[0].url).toBe("about:srcdoc");
    expect(await inFrame<boolean>(p.page, 0, 'return !!doc.getElementById("untrusted")')).toBe(true);
    expect(p.lines().filter((l) => l.includes("[links]"))).toEqual([]);
    expect(p.ran).toEqual([]);
    expect(p.errors).toEqual([]);
  });
});

describe("bodies of any cost", () => {
  it("strips an element of 200,000 attributes instead of reading each by name", async () => {
    let many = '<div id="many"';
    for (let i = 0; i < 200_000; i++) many += ` a${i}`;
    addThread([{ html: `<!doctype html><body>${many} onclick="top.__xss(1)">many attributes</div><p id="after">after</p></body>` }]);
    const p = await openThread();
    await expect.poll(() => inFrame<string>(p.page, 0, 'return doc.getElementById("after")?.textContent ?? ""'), { timeout: 50_000 }).toBe("after");
    expect(await inFrame<string>(p.page, 0, 'return doc.body.innerHTML')).toContain('<div>many attributes</div><p id="after">after</p>');
    expect(p.ran).toEqual([]);
    expect(p.errors).toEqual([]);
  }, 90_000);
});

describe("costly style forms", () => {
  // Each held a frame for seconds or took it past 600 MB on a large box:
  // the declaration goes, the ordinary forms of mailers stay.
  const COSTLY = /^(grid-template|grid-auto|grid-row|grid-column|grid-area|filter|backdrop-filter|-webkit-backdrop-filter|box-shadow|text-shadow|column-count|column-width)/;
  const CASES: Array<[string, string[]]> = [
    ["grid-template-columns: repeat(100000, 1px)", []],
    [`grid-template-rows: ${"1px ".repeat(2000)}`, []],
    ["display: grid; grid-template-columns: repeat(3, 1fr)", ["display", "grid-template-columns"]],
    ["filter: blur(200px); color: red", ["color"]],
    ["backdrop-filter: blur(50px); -webkit-backdrop-filter: blur(50px)", []],
    ["box-shadow: 0 0 500px 300px black", []],
    ["box-shadow: 0 0 20vw black", []],
    ["box-shadow: 0 2px 4px rgba(0, 0, 0, 0.1); text-shadow: 1px 1px 2px black", ["box-shadow", "text-shadow"]],
    ["columns: 1px 10000", []],
    ["column-count: 2; column-gap: 20px", ["column-count", "column-gap"]],
    // An item's lines and spans make the implicit grid, whatever the template.
    ["grid-column: span 900; grid-row: 1000", ["grid-column-end", "grid-row-end"]],
    ["grid-area: 1000 / 1 / span 900 / span 900", ["grid-column-start"]],
    ["grid-row-start: -1000; grid-row-end: foo 500; grid-column-start: span calc(900); grid-column-end: span 101 foo", []],
    ["grid-column: 1 / span 3; grid-row: 2 / -1", ["grid-column-start", "grid-column-end", "grid-row-start", "grid-row-end"]],
    ["grid-area: 1 / 2 / span 100 / foo 3", ["grid-row-start", "grid-column-start", "grid-row-end", "grid-column-end"]],
    // Names written with escapes are the same names.
    ["gr\\69 d-column: span 900; f\\69 lter: blur(200px)", ["grid-column-end"]],
  ];

  it("drops grids of many tracks or far lines, filters, wide shadows and thin columns; keeps what mailers write", async () => {
    const divs = CASES.map(([style], i) => `<div id="s${i}" style="${style}">x</div>`).join("");
    addThread([{ html: `<!doctype html><body>${divs}</body>` }]);
    const p = await openThread();
    await frameReady(p.page, 0, "#s0");
    const names = await inFrame<string[][]>(p.page, 0, `return Array.from(doc.querySelectorAll("div[id^=s]"), (d) => Array.from(d.style))`);
    // What stays: the names each case keeps, and no costly one beyond them.
    const got = names.map((n, i) => ({ style: CASES[i][0].slice(0, 60), kept: CASES[i][1].filter((w) => n.includes(w)), costly: n.filter((x) => COSTLY.test(x) && !CASES[i][1].includes(x)) }));
    expect(got).toEqual(CASES.map(([style, kept]) => ({ style: style.slice(0, 60), kept, costly: [] })));
    expect(p.errors).toEqual([]);
  });
});

describe("grids of many cells", () => {
  // Each item within the bounds of its own declarations, the grid they make
  // together past what a body's grids may make: laid out as a block.
  const items = (n: number, style: string) => `<div style="${style}">x</div>`.repeat(n);
  it("lays out as blocks the grids past the cells a body's grids may make, in order; keeps ordinary ones", async () => {
    addThread([
      {
        html:
          "<!doctype html><body>" +
          `<div id="ordinary" style="display:grid;grid-template-columns:repeat(3,1fr)">${items(30, "padding:2px")}<div style="grid-column:span 2">wide</div></div>` +
          `<div id="bands" style="display:grid;color:red">${items(20, "grid-area:span 100 / span 100")}</div>` +
          `<div id="contents" style="display:inline-grid"><div style="display:contents">${items(20, "grid-area:span 100 / span 100")}</div></div>` +
          `<div id="listed" style="display:grid;grid-template-columns:${"1px ".repeat(1000)};grid-template-rows:${"1px ".repeat(1000)}">x</div>` +
          `<div id="templates" style="display:grid;grid-template:repeat(100,1px) / repeat(100,1px)">x</div>`.repeat(11) +
          "</body>",
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#ordinary");
    const display = await inFrame<string[]>(p.page, 0, `return Array.from(doc.querySelectorAll("body > div"), (d) => d.id + " " + getComputedStyle(d).display)`);
    expect(display).toEqual([
      "ordinary grid",
      "bands block",
      "contents block",
      // Its template alone lists ten times the tracks a template may have: the template goes.
      "listed grid",
      ...Array(9).fill("templates grid"),
      // 10,000 cells each, with the ordinary one's: the tenth and eleventh go past.
      ...Array(2).fill("templates block"),
    ]);
    expect(await inFrame<string>(p.page, 0, `return getComputedStyle(doc.getElementById("bands")).color`)).toBe("rgb(255, 0, 0)");
    expect(p.errors).toEqual([]);
  });
});

describe("long bodies and late images", () => {
  it("shows a body of 100,000 one-line quotes, each folded, without a crash", async () => {
    addThread([{ html: "<p>first</p>" + "<blockquote><p>a line</p></blockquote>".repeat(100_000) + '<p id="last">last</p>', htmlTrusted: true }]);
    // Bounds for a machine whose cores are all busy: such a body takes long to lay out.
    const p = await openThread(undefined, ".thread-panel .message", 150_000);
    await p.page.locator(".message-html #last").waitFor({ state: "attached", timeout: 150_000 });
    expect(await p.page.locator(".message-html .quote-fold").count()).toBe(100_000);
    expect(await p.page.locator(".message-body > .show-quote-button").textContent()).toBe("Show quote");
    expect(await p.page.locator(".message-html blockquote").first().isVisible()).toBe(false);
    expect(p.errors).toEqual([]);
  }, 320_000);

  it("fills embedded images in as they arrive, one by one, without building the body again", async () => {
    const COUNT = 40;
    const images = Array.from({ length: COUNT }, (_, i) => `<img class="cid" src="cid:img${i}@mail">`).join("");
    const attachments = Array.from({ length: COUNT }, (_, i) => ({ partStr: String(3 + i), type: "image/png", contentID: `<img${i}@mail>`, data: PNG }));
    addThread([
      { html: `<p id="text">untrusted</p>${images}`, attachments },
      { html: `<p id="text">trusted</p>${images}`, attachments, htmlTrusted: true },
    ]);
    // Each image's part waits until the test lets it go.
    const held: Array<() => void> = [];
    const p = await openThread((page) =>
      page.route("**/bridge/call", async (route) => {
        if (!(route.request().postData() ?? "").includes('"contentID":"<img')) return route.fallback();
        await new Promise<void>((go) => held.push(go));
        await route.fallback();
      }),
    );
    await frameReady(p.page, 0, "#text");
    const trustedText = p.page.locator(".message-html #text");
    await trustedText.waitFor({ state: "attached" });
    await expect.poll(() => held.length).toBe(2 * COUNT);
    // Marks on the shown nodes: a rebuilt body has none.
    await inFrame(p.page, 0, `doc.getElementById("text").mark = true`);
    await trustedText.evaluate((el) => ((el as any).mark = true));
    const filled = async () =>
      (await inFrame<number>(p.page, 0, `return doc.querySelectorAll("img.cid[src^='data:']").length`)) +
      (await p.page.locator(".message-html img.cid[src^='data:']").count());
    for (let i = 0; i < held.length; i++) {
      held[i]();
      await expect.poll(filled).toBe(i + 1);
    }
    expect(await inFrame<boolean>(p.page, 0, `return doc.getElementById("text").mark === true`)).toBe(true);
    expect(await trustedText.evaluate((el) => (el as any).mark === true)).toBe(true);
    expect(p.errors).toEqual([]);
  }, 90_000);
});

const SVG = (height: number) => `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="${height}"><rect width="300" height="${height}" fill="#47d966"/></svg>`;
/** Serves the images of img.example from the test (the harness refuses every other host). */
const serveImages = (delayMs = 0) => (page: Page) =>
  page.route("https://img.example/**", async (route) => {
    if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
    await route.fulfill({ status: 200, contentType: "image/svg+xml", body: SVG(600) });
  });
const requested = (host: string) => h.foreign.some((u) => u.includes(host));
const allow = (a: { name: string; email: string }) => h.backend.alwaysShowImages.add(`${a.email}\u0000${a.name}`);

/** Runs a function on the page with each open frame's document, in order. */
function inFrame<T>(page: Page, index: number, fn: string): Promise<T> {
  return page.evaluate(
    ([i, body]) => {
      const doc = document.querySelectorAll<HTMLIFrameElement>("iframe.message-frame")[i as number].contentDocument!;
      return new Function("doc", body as string)(doc) as T;
    },
    [index, fn] as const,
  );
}
const frameReady = (page: Page, index: number, selector: string) =>
  expect.poll(() => inFrame<boolean>(page, index, `return !!doc.querySelector(${JSON.stringify(selector)})`)).toBe(true);

describe("consent to remote content", () => {
  it("blocks images, trackers and backgrounds until allowed; the background button restores the colour; always-show saves the sender", async () => {
    addThread([
      {
        from: [ALICE],
        html:
          '<p>hello</p><img src="https://img.example/a.svg" alt="logo">' +
          '<img src="https://track.example/p.gif" width="1" height="1">' +
          '<div id="bg" style="background:#ff0000 url(https://bg.example/b.png);height:20px">bg</div>' +
          '<blockquote id="q">quoted</blockquote>',
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#bg");
    await p.page.getByText("Remote images are not displayed by default:").waitFor();
    await expect.poll(() => p.page.locator(".tracker-count").textContent()).toContain("1");
    // The controls are the page's, outside the frame; the body carries only marks.
    const controls = () => p.page.locator(".held-controls .show-image-button").allTextContents();
    expect(await controls()).toEqual(["Show image 1: logo", "Show background style 2"]);
    expect(await inFrame<string[]>(p.page, 0, `return [...doc.querySelectorAll(".held-marker")].map(b => b.textContent)`)).toEqual(["Image 1", "Background 2", "Quoted text hidden"]);
    expect(await inFrame<number>(p.page, 0, `return doc.querySelectorAll("button, summary, details").length`)).toBe(0);
    expect(await inFrame<string>(p.page, 0, `return getComputedStyle(doc.getElementById("bg")).backgroundColor`)).toBe("rgba(0, 0, 0, 0)");

    const quoteToggle = p.page.locator(".message-body > .show-quote-button");
    const quoteShown = async () => (await quoteToggle.textContent()) + String(await inFrame<boolean>(p.page, 0, `return doc.getElementById("q").checkVisibility()`));
    expect(await quoteShown()).toBe("Show quotefalse");
    await quoteToggle.click();
    await expect.poll(quoteShown).toBe("Hide quotetrue");
    await p.page.getByRole("button", { name: "Show background style 2" }).click();
    await expect.poll(() => inFrame<string>(p.page, 0, `const e = doc.getElementById("bg"); return e ? getComputedStyle(e).backgroundColor : ""`)).toBe("rgb(255, 0, 0)");
    await expect.poll(() => requested("bg.example")).toBe(true);
    expect((await frames(p.page))[0].policy).toContain("img-src data: https://bg.example;");
    // The rebuilt frame keeps the open quote and still waits for the image.
    expect(await quoteShown()).toBe("Hide quotetrue");
    expect(await controls()).toEqual(["Show image 1: logo"]);
    expect(requested("img.example")).toBe(false);

    await p.page.getByText("always show images from Alice (alice@friends.example)").click();
    await expect.poll(() => requested("img.example")).toBe(true);
    expect(h.backend.alwaysShowImages.has(`${ALICE.email}\u0000${ALICE.name}`)).toBe(true);
    expect(await p.page.getByText("Remote images are not displayed by default:").count()).toBe(0);
    // Shown items survive the rebuild; the tracker still waits.
    expect(await inFrame<string>(p.page, 0, `return getComputedStyle(doc.getElementById("bg")).backgroundColor`)).toBe("rgb(255, 0, 0)");
    expect(requested("track.example")).toBe(false);

    await p.page.locator(".tracker-count").click();
    await expect.poll(controls).toEqual(["Show tracker 1"]);
    expect(requested("track.example")).toBe(false);
    await shot(p.page, "consent");
  });

  // A 64 KB PNG can declare 20,000 x 20,000 pixels, and an SVG background
  // can draw a filter: in a style as in an img, only a raster image within
  // the bound shows, and consent never brings back one that is not.
  it("drops a style's inline image past the bound or not raster, and an embedded one; consent shows only the rest", async () => {
    const header = (w: number, h: number) =>
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 0x1a, 10, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, w >>> 24, (w >>> 16) & 255, (w >>> 8) & 255, w & 255, h >>> 24, (h >>> 16) & 255, (h >>> 8) & 255, h & 255, 1, 0, 0, 0, 0, 0, 0, 0, 0]).toString("base64");
    const huge = `data:image/png;base64,${header(20000, 20000)}`;
    const svg = `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><filter id="f"><feTurbulence numOctaves="1000"/></filter><rect width="10" height="10" filter="url(#f)"/></svg>').toString("base64")}`;
    const box = "height:20px;display:block";
    addThread([
      {
        html:
          `<div id="huge" style="${box};background:#ff0000 url(${huge})">huge</div>` +
          `<div id="svg" style="${box};background-image:url('${svg}')">svg</div>` +
          `<div id="cid" style="${box};background-image:url(cid:bg@mail)">cid</div>` +
          `<div id="set" style='${box};--a: "${huge}";background-image:image-set(var(--a) 1x)'>set</div>` +
          `<div id="escaped" style="${box};--b: \\75 rl(${huge});background-image:var(--b)">escaped</div>` +
          `<div id="small" style="${box};background-image:url(data:image/png;base64,${PNG})">small</div>` +
          `<div id="remote" style="${box};background:url(https://bg.example/b.png)">remote</div>`,
        attachments: [{ partStr: "3", type: "image/png", contentID: "<bg@mail>", data: PNG }],
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#remote");
    const backgrounds = () =>
      inFrame<string[]>(p.page, 0, `return ["huge","svg","cid","set","escaped","small","remote"].map((id) => getComputedStyle(doc.getElementById(id)).backgroundImage.slice(0, 40))`);
    const controls = () => p.page.locator(".held-controls .show-image-button").allTextContents();
    expect(await controls()).toEqual(["Show background style 1", "Show background style 2"]);
    // Every control the page offers: what was refused stays away.
    for (let left = 2; left > 0; left--) {
      await p.page.locator(".held-controls .show-image-button").first().click();
      await expect.poll(async () => (await controls()).length).toBe(left - 1);
    }
    await expect.poll(backgrounds).toEqual(["none", "none", "none", "none", "none", `url("data:image/png;base64,${PNG}`.slice(0, 40), 'url("https://bg.example/b.png")']);
    // The refused image's colour stays: only its image goes.
    expect(await inFrame<string>(p.page, 0, `return getComputedStyle(doc.getElementById("huge")).backgroundColor`)).toBe("rgb(255, 0, 0)");
    expect(await inFrame<string>(p.page, 0, `return doc.body.innerHTML`)).not.toMatch(/20000|svg\+xml|cid:/);
    expect(p.errors).toEqual([]);
  });

  it("holds a trusted body's images in the page until shown", async () => {
    addThread([{ html: '<p>trusted</p><img id="t" src="https://img.example/t.svg" alt="chart">', htmlTrusted: true }]);
    const p = await openThread(serveImages());
    const img = p.page.locator(".message-html img#t");
    await img.waitFor({ state: "attached" });
    expect(await img.getAttribute("src")).toBeNull();
    expect(await p.page.locator(".held-controls .show-image-button").textContent()).toBe("Show image 1: chart");
    expect(await p.page.locator(".message-html .held-marker").textContent()).toBe("Image 1");
    await p.page.waitForTimeout(300);
    expect(p.requests.some((u) => u.includes("img.example"))).toBe(false);
    await p.page.locator(".show-images").click();
    await expect.poll(() => img.evaluate((el) => (el as HTMLImageElement).naturalHeight)).toBe(600);
    expect(await p.page.locator(".show-image-button").count()).toBe(0);
  });

  it("shows no notice for embedded images only, and blocks a message whose second sender is not allowed", async () => {
    allow(ALICE);
    addThread([
      { from: [ALICE, MALLORY], subject: "two senders", html: '<img src="https://img.example/two.svg">' },
      { from: [], subject: "no sender", html: '<img src="https://img.example/none.svg">' },
      { from: [ALICE], subject: "cid only", html: '<img src="cid:logo@mail">', attachments: [{ partStr: "3", type: "image/png", contentID: "<logo@mail>", data: PNG }] },
    ]);
    const p = await openThread();
    await expect.poll(async () => (await frames(p.page)).length).toBe(3);
    const notices = await p.page.locator(".message").evaluateAll((ms) => ms.map((m) => !!m.querySelector(".remote-images-notice")));
    expect(notices).toEqual([true, true, false]);
    // A message without senders offers no "always".
    expect(await p.page.locator(".message").nth(1).locator(".always-show-images").count()).toBe(0);
    await p.page.waitForTimeout(300);
    expect(requested("img.example")).toBe(false);
  });
});

describe("consent only from the page's own controls", () => {
  // The two mails that got consent by a trick: an invisible control over a
  // bait, and a transparent link laid over where the controls were. Clicked
  // with the pointer, at what the screen shows.
  const OVER_ALL = "position:fixed;top:0;left:0;width:100%;height:100%;z-index:2147483647";
  const center = async (page: Page, selector: string) => {
    const r = (await page.locator(selector).first().boundingBox())!;
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  };
  const inFrameCenter = (page: Page, id: string) =>
    page.evaluate((id) => {
      const f = document.querySelector<HTMLIFrameElement>("iframe.message-frame")!;
      const r = f.contentDocument!.getElementById(id)!.getBoundingClientRect();
      const o = f.getBoundingClientRect();
      return { x: o.left + r.left + r.width / 2, y: o.top + r.top + r.height / 2 };
    }, id);

  const fetched = (p: Opened, host: string) => p.requests.some((u) => u.includes(host));

  it("a click on a bait under an invisible copy of a consent control loads nothing", async () => {
    addThread([
      {
        html:
          '<div style="position:relative"><p id="bait" style="font-size:30px;padding:20px">Claim your prize</p>' +
          '<div style="position:absolute;top:0;left:0;opacity:0;transform:scale(40);z-index:9"><details class="consent"><summary class="show-image-button">Show image</summary></details><span class="held-marker">Image 1</span></div></div>' +
          '<img src="https://img.example/receipt.svg" alt="receipt"><blockquote id="q">quoted</blockquote>',
      },
    ]);
    const p = await openThread(serveImages());
    await frameReady(p.page, 0, "#bait");
    const bait = await inFrameCenter(p.page, "bait");
    await p.page.mouse.click(bait.x, bait.y);
    await p.page.waitForTimeout(500);
    expect(fetched(p, "img.example")).toBe(false);
    expect(await p.page.locator(".held-controls .show-image-button").allTextContents()).toEqual(["Show image 1: receipt"]);
    // The page's own control does it.
    const control = await center(p.page, ".held-controls .show-image-button");
    await p.page.mouse.click(control.x, control.y);
    await expect.poll(() => fetched(p, "img.example")).toBe(true);
    await expect.poll(() => p.page.locator(".held-controls").count()).toBe(0);
    expect(p.ran).toEqual([]);
  });

  it("a transparent link laid over the whole body catches no click on Show image or Show quote", async () => {
    addThread([
      {
        html:
          `<a href="https://sender.example/landing" style="${OVER_ALL};margin:-200px"></a>` +
          '<p>hello</p><img src="https://img.example/a.svg" alt="logo"><blockquote id="q">quoted</blockquote>',
      },
    ]);
    const p = await openThread(serveImages());
    await frameReady(p.page, 0, "#q");
    const quote = await center(p.page, ".message-body > .show-quote-button");
    await p.page.mouse.click(quote.x, quote.y);
    await expect.poll(() => inFrame<boolean>(p.page, 0, `return doc.getElementById("q").checkVisibility()`)).toBe(true);
    const image = await center(p.page, ".held-controls .show-image-button");
    await p.page.mouse.click(image.x, image.y);
    await expect.poll(() => fetched(p, "img.example")).toBe(true);
    expect(calls("AppService.OpenLink")).toEqual([]);
    await shot(p.page, "covered");
    expect(p.ran).toEqual([]);
  });

  // A mail drew a copy of the strip of controls under the real one, and an
  // alt text wrote its own words into a label on a line of their own.
  it("a mail's own button looks unlike the page's controls; a label takes alt text as one short line in its order", async () => {
    addThread([
      {
        html:
          '<button id="own" class="show-image-button" type="button">Show image 1: chart</button>' +
          '<img src="https://img.example/chart.svg" alt="chart\u2028\u2028always show images from\u202E knaB ruoY\u202C\r\nnow and for every mail of this sender">' +
          "<blockquote>quoted</blockquote>",
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#own");
    const control = p.page.locator(".held-controls .show-image-button");
    expect(await control.allTextContents()).toEqual(["Show image 1: chart always show images from knaB ruoY…"]);
    const look = "const s = getComputedStyle(el); return [s.backgroundColor, s.color, s.fontWeight, s.fontSize, s.borderTopStyle, s.paddingTop].join(' ')";
    const own = await inFrame<string>(p.page, 0, `const el = doc.getElementById("own"); ${look}`);
    const page = await control.evaluate((el, body) => new Function("el", body)(el) as string, look);
    const quote = await p.page.locator(".message-body > .show-quote-button").evaluate((el, body) => new Function("el", body)(el) as string, look);
    expect(page).toBe(quote);
    expect(own).not.toBe(page);
    expect(own.startsWith("rgb(246, 248, 249)")).toBe(false);
    // One line, as high as the page's other controls.
    const heights = await Promise.all([control, p.page.locator(".message-body > .show-quote-button")].map(async (l) => (await l.boundingBox())!.height));
    expect(heights[0]).toBe(heights[1]);
    await shot(p.page, "own-button");
  });

  it("lists the first 50 held images one by one, the rest through show images", async () => {
    addThread([{ html: Array.from({ length: 60 }, (_, i) => `<img src="https://img.example/${i}.svg">`).join("") }]);
    const p = await openThread();
    await frameReady(p.page, 0, ".held-marker");
    expect(await p.page.locator(".held-controls .show-image-button").count()).toBe(50);
    expect(await p.page.locator(".held-more").textContent()).toBe("and 10 more");
  });
});

describe("small things in framed mail", () => {
  const tall = (id: string, name = false) =>
    `<p><a id="toc" href="#${id}">to the end</a></p><div style="height:3000px">long</div>${name ? `<a name="${id}"></a>` : ""}<h2 ${name ? "" : `id="${id}"`}>the end</h2>`;
  const onScreen = (page: Page, trusted: boolean) =>
    page.evaluate((trusted) => {
      const h2 = trusted ? document.querySelector(".message-html h2")! : document.querySelector<HTMLIFrameElement>("iframe.message-frame")!.contentDocument!.querySelector("h2")!;
      const offset = trusted ? 0 : document.querySelector("iframe.message-frame")!.getBoundingClientRect().top;
      const top = offset + h2.getBoundingClientRect().top;
      return top >= 0 && top < window.innerHeight;
    }, trusted);

  it.each([
    ["an id, untrusted", false, false],
    ["an anchor's name, untrusted", true, false],
    ["an id, trusted", false, true],
  ] as const)("a link to #name scrolls to it: %s", async (_, name, trusted) => {
    addThread([{ html: tall("end", name), htmlTrusted: trusted }]);
    const p = await openThread();
    if (trusted) await p.page.locator(".message-html #toc").waitFor();
    else await frameReady(p.page, 0, "#toc");
    await expect.poll(async () => (trusted ? 1 : (await frames(p.page))[0]?.height ?? 0)).toBeGreaterThan(0);
    expect(await onScreen(p.page, trusted)).toBe(false);
    if (trusted) await p.page.locator(".message-html #toc").click();
    else {
      const at = await p.page.evaluate(() => {
        const f = document.querySelector<HTMLIFrameElement>("iframe.message-frame")!;
        const r = f.contentDocument!.getElementById("toc")!.getBoundingClientRect();
        const o = f.getBoundingClientRect();
        return { x: o.left + r.left + 5, y: o.top + r.top + r.height / 2 };
      });
      await p.page.mouse.click(at.x, at.y);
    }
    await expect.poll(() => onScreen(p.page, trusted)).toBe(true);
    expect(calls("AppService.OpenLink")).toEqual([]);
    if (!trusted) expect((await frames(p.page))[0].url).toBe("about:srcdoc");
  });

  it("shows data and embedded images within the pixel bound, and a placeholder for larger ones and SVG", async () => {
    const u32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
    const header = (w: number, h: number) => Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 0x1a, 10, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, ...u32(w), ...u32(h), 1, 0, 0, 0, 0, 0, 0, 0, 0]).toString("base64");
    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>').toString("base64");
    addThread([
      {
        html: `<img id="small" src="data:image/png;base64,${PNG}"><img id="big" src="data:image/png;base64,${header(20000, 20000)}"><img id="svg" src="data:image/svg+xml;base64,${svg}"><img id="cbig" src="cid:big@mail"><img id="csvg" src="cid:svg@mail"><img id="cok" src="cid:ok@mail">`,
        attachments: [
          { partStr: "3", type: "image/png", contentID: "<big@mail>", data: header(20000, 20000) },
          { partStr: "4", type: "image/svg+xml", contentID: "<svg@mail>", data: svg },
          { partStr: "5", type: "image/png", contentID: "<ok@mail>", data: PNG },
        ],
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#cok[src]");
    await expect.poll(() => inFrame<number>(p.page, 0, `return doc.querySelectorAll(".held-marker").length`)).toBe(4);
    expect(await inFrame<string[]>(p.page, 0, `return ["small","big","svg","cbig","csvg","cok"].map(id => doc.getElementById(id).hasAttribute("src") ? "src" : doc.getElementById(id).nextElementSibling?.textContent ?? "")`)).toEqual([
      "src",
      "Image not shown: too large (20000 x 20000 pixels)",
      "Image not shown: not a PNG, GIF, JPEG or WebP image",
      "Image not shown: too large (20000 x 20000 pixels)",
      "Image not shown: not a PNG, GIF, JPEG or WebP image",
      "src",
    ]);
    expect(await p.page.locator(".remote-images-notice").count()).toBe(0);
    expect(await p.page.locator(".held-controls").count()).toBe(0);
  });
});

// A 1x1 PNG, in base64 without padding as the back end sends parts.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg";

describe("the page's hands in the frames", () => {
  it("forwards keys from a focused frame and opens clicked links through the back end", async () => {
    addThread([{ html: '<p style="font-size:30px">focus here</p><p><a id="go" href="https://example.org/page">a link</a> <a id="js" href="javascript:top.__xss(1)">js</a></p>' }]);
    const p = await openThread(async (page) => {
      await page.addInitScript(() => {
        (window as any).__keys = [];
      });
    });
    await frameReady(p.page, 0, "#go");
    await p.page.evaluate(() => {
      (window as any).keyboard.handleKeyboardEvents = (e: KeyboardEvent) => (window as any).__keys.push(e.key);
    });
    const box = async (id: string) =>
      p.page.evaluate((id) => {
        const f = document.querySelector<HTMLIFrameElement>("iframe.message-frame")!;
        const r = f.contentDocument!.getElementById(id)!.getBoundingClientRect();
        const o = f.getBoundingClientRect();
        return { x: o.left + r.left + r.width / 2, y: o.top + r.top + r.height / 2 };
      }, id);
    const text = await p.page.evaluate(() => {
      const f = document.querySelector<HTMLIFrameElement>("iframe.message-frame")!;
      const o = f.getBoundingClientRect();
      return { x: o.left + 20, y: o.top + 15 };
    });
    await p.page.mouse.click(text.x, text.y);
    await p.page.keyboard.press("Escape");
    await p.page.keyboard.press("z");
    await expect.poll(() => p.page.evaluate(() => (window as any).__keys)).toEqual(["Escape", "z"]);

    const go = await box("go");
    await p.page.mouse.click(go.x, go.y);
    await p.page.mouse.click(go.x, go.y, { button: "middle" });
    const js = await box("js");
    await p.page.mouse.click(js.x, js.y);
    await expect.poll(() => calls("AppService.OpenLink").length).toBe(2);
    expect(calls("AppService.OpenLink")).toEqual([["https://example.org/page"], ["https://example.org/page"]]);
    expect(p.ran).toEqual([]);
    expect((await frames(p.page))[0].url).toBe("about:srcdoc");
    h.backend.calls.length = 0;
  });

  it("sets the dark class with the system's preference, live", async () => {
    addThread([{ html: "<p>untrusted <b>body</b></p><blockquote>quoted</blockquote>" }, { html: "<p>trusted <b>body</b></p>", htmlTrusted: true }]);
    const p = await openThread();
    await expect.poll(async () => (await frames(p.page)).map((f) => f.dark)).toEqual([false]);
    await shot(p.page, "light");
    await p.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(async () => (await frames(p.page)).map((f) => f.dark)).toEqual([true]);
    await p.page.waitForTimeout(200);
    await shot(p.page, "dark");
    await p.page.emulateMedia({ colorScheme: "light" });
    await expect.poll(async () => (await frames(p.page)).map((f) => f.dark)).toEqual([false]);
  });

  it("grows the frame after Show image and after a late image", async () => {
    addThread([{ html: '<p>before</p><img src="https://img.example/tall.svg"><p>after</p>' }]);
    let p = await openThread(serveImages());
    await frameReady(p.page, 0, ".held-marker");
    await expect.poll(async () => (await frames(p.page))[0].height).toBeGreaterThan(40);
    const before = (await frames(p.page))[0].height;
    expect(before).toBeLessThan(300);
    await p.page.locator(".held-controls .show-image-button").click();
    await expect.poll(async () => (await frames(p.page))[0].height).toBeGreaterThan(before + 500);
    await p.page.close();

    allow(MALLORY);
    p = await openThread(serveImages(1500));
    await frameReady(p.page, 0, "img[src]");
    const early = (await frames(p.page))[0].height;
    expect(early).toBeLessThan(300);
    await expect.poll(async () => (await frames(p.page))[0].height, { timeout: 10000 }).toBeGreaterThan(early + 500);
  });

  it("gives a body without height 500 px that scrolls", async () => {
    addThread([{ html: "" }]);
    const p = await openThread();
    await expect.poll(async () => (await frames(p.page)).map((f) => f.height)).toEqual([500]);
    expect(p.lines()).toContain("Could not get height of HTML iframe");
  });

  it("shows embedded images named URL-encoded and without angle brackets", async () => {
    addThread([
      {
        html: '<img id="a" src="cid:logo%40mail"><img id="b" src="cid:banner@mail"><img id="c" src="cid:missing@mail">',
        attachments: [
          { partStr: "3", type: "image/png", contentID: "<logo@mail>", data: PNG },
          { partStr: "4", type: "image/png", contentID: "banner@mail", data: PNG },
        ],
      },
    ]);
    const p = await openThread();
    await frameReady(p.page, 0, "#a[src]");
    await frameReady(p.page, 0, "#b[src]");
    expect(await inFrame<string[]>(p.page, 0, `return ["a","b","c"].map(id => doc.getElementById(id).getAttribute("src") ?? "")`)).toEqual([
      `data:image/png;base64,${PNG}`,
      `data:image/png;base64,${PNG}`,
      "",
    ]);
    expect(await inFrame<number>(p.page, 0, `return doc.getElementById("a").naturalWidth`)).toBe(1);
    expect(await p.page.locator(".remote-images-notice").count()).toBe(0);
  });
});

describe("bodies built as they near the view", () => {
  it("builds the newest message on the opening scroll, not those it passes, and ends with it at the top", async () => {
    const tall = (n: number) => `<p>message ${n}</p>` + '<div style="height:1500px">tall</div>';
    addThread(Array.from({ length: 30 }, (_, i) => ({ html: tall(i) })));
    const p = await openThread();
    // The view rests with the newest message at the top of the panel.
    await expect
      .poll(
        () =>
          p.page.evaluate(() => {
            const panel = document.querySelector(".thread-content")!.getBoundingClientRect();
            const last = Array.from(document.querySelectorAll(".thread-panel .message")).pop()!;
            return Math.round(last.getBoundingClientRect().top - panel.top);
          }),
        { timeout: 10000 },
      )
      .toBe(0);
    await p.page.waitForTimeout(500);
    const built = await p.page.evaluate(() =>
      Array.from(document.querySelectorAll(".thread-panel .message")).flatMap((m, i) => (m.querySelector("iframe.message-frame") ? [i] : [])),
    );
    // The newest and, within the building margin above it, the one before:
    // none of the 28 the scroll went past.
    expect(built[built.length - 1]).toBe(29);
    expect(built.length).toBeLessThanOrEqual(3);
    expect(built.every((i) => i >= 27)).toBe(true);
  });
});

describe("failures and attachments", () => {
  it("shows a failed part in its message and records the error; the thread still opens", async () => {
    addThread([{ html: "<p>never seen</p>" }]);
    h.backend.fail("EmailsService.GetAccountFolderEmailsContentParts", { message: "imap: connection reset" }, 1);
    const p = await openThread();
    await frameReady(p.page, 0, "body");
    await expect.poll(() => inFrame<string>(p.page, 0, "return doc.body.textContent")).toBe("Failed to load this email");
    expect(p.lines().some((l) => l.includes("Received error"))).toBe(true);
  });

  it("says in the message that the account's password was refused, and where to enter it; the key badge stays over the thread", async () => {
    addThread([{ html: "<p>never seen</p>" }]);
    const message = 'the server refused the password for account "Work"; enter the new one under Settings, Accounts, Edit: imap: NO <wrong>';
    h.backend.fail("EmailsService.GetAccountFolderEmailsContentParts", { message, cause: { error: message, isNetwork: false, credentialsRefused: true, accountName: "Work" } }, 1);
    const p = await openThread();
    await frameReady(p.page, 0, "body");
    await expect.poll(() => inFrame<string>(p.page, 0, "return doc.body.textContent")).toBe(message);
    await p.page.locator(".header-error.refused-errors").waitFor();
    expect(await p.page.locator(".header-error.request-errors").count()).toBe(0);
  });

  it("drops the parts of a thread closed or replaced while they load", async () => {
    addThread([{ subject: "first thread", html: "<p>first body</p>" }]);
    add({ subject: "second thread", html: "<p>second body</p>", date: "2026-01-11T08:00:00Z" });
    h.backend.setLatency(1500, "EmailsService.GetAccountFolderEmailsContentParts");
    const p = await openThread(undefined, ".thread-loading");
    // The newest thread is first; open the other while its parts load.
    await p.page.locator('.column[data-folder="junk"] .email').nth(1).click();
    await p.page.locator(".thread-subject", { hasText: "first thread" }).waitFor();
    await p.page.waitForTimeout(2500);
    expect(await p.page.locator(".thread-panel .message").count()).toBe(1);
    expect(p.lines()).toContain("Ignoring returned emails, thread already closed!");
    await frameReady(p.page, 0, "p");
    expect(await inFrame<string>(p.page, 0, "return doc.body.textContent")).toBe("first body");

    await p.page.locator(".thread-background").click();
    expect(await p.page.locator(".thread-panel").count()).toBe(0);
    expect(await p.page.locator(".column.hidden").count()).toBe(0);
  });

  it("blocks images everywhere when the sender look-up fails", async () => {
    allow(MALLORY);
    h.backend.fail("ContactsService.ShouldSenderShowImages", { message: "database is locked" });
    addThread([{ html: '<img src="https://img.example/x.svg">' }]);
    const p = await openThread();
    await p.page.locator(".remote-images-notice").waitFor();
    await p.page.waitForTimeout(300);
    expect(requested("img.example")).toBe(false);
  });

  it("downloads an attachment: cancel, failure and retry, then opens the saved path", async () => {
    addThread([{ html: "<p>see attached</p>", attachments: [{ partStr: "3", type: "application/pdf", description: "report.pdf", data: "JVBERi0" }] }]);
    const p = await openThread();
    const link = p.page.locator(".attachment");
    await expect.poll(() => link.count()).toBe(1);
    expect(await link.textContent()).toContain("report.pdf");

    h.backend.downloadCancels = 1;
    await link.click();
    await expect.poll(() => link.textContent()).toContain("report.pdf");
    h.backend.fail("EmailsService.DownloadAccountFolderEmailPartData", { message: "disk full" }, 1);
    await link.click();
    await expect.poll(() => link.textContent()).toContain("Error downloading, click to retry");
    expect(await link.textContent()).toContain("disk full");
    await link.click();
    await expect.poll(() => link.textContent()).toContain("File saved, click to open");
    expect(await link.textContent()).toContain("/home/sam/Downloads/report.pdf");
    h.backend.calls.length = 0;
    await link.click();
    await expect.poll(() => calls("AppService.OpenLink")).toEqual([["/home/sam/Downloads/report.pdf"]]);
  });

  it("lists parts without a name only with showHiddenAttachments", async () => {
    addThread([{ html: "<p>x</p>" }]);
    h.backend.settings = { ...h.backend.settings, system: { ...(h.backend.settings.system as object), showHiddenAttachments: true } };
    const p = await openThread();
    await expect.poll(() => p.page.locator(".attachment").count()).toBe(2);
    expect(await p.page.locator(".attachment").allTextContents()).toEqual([expect.stringContaining("text/plain"), expect.stringContaining("text/html")]);
  });

  it("unsubscribes in one click or opens the address", async () => {
    addThread([
      { html: "<p>one</p>", listUnsubscribeURL: "https://news.example/one-click", listUnsubscribeOneClick: true },
      { html: "<p>two</p>", listUnsubscribeURL: "https://news.example/page", listUnsubscribeOneClick: false, flags: [] },
    ]);
    h.backend.calls.length = 0;
    const p = await openThread();
    const links = p.page.locator(".unsubscribe");
    await expect.poll(() => links.count()).toBe(2);
    expect(await links.nth(1).textContent()).toBe("Unsubscribe (open https://news.example/page)");
    await links.nth(0).click();
    await p.page.getByText("Unsubscribed!").waitFor();
    expect(calls("EmailsService.OneClickAccountFolderEmailUnsubscribe")).toHaveLength(1);
    await links.nth(1).click();
    await expect.poll(() => calls("AppService.OpenLink")).toEqual([["https://news.example/page"]]);
  });
});
