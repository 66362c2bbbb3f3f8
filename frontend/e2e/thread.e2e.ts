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
});
afterEach(async () => {
  h.backend.settings = saved;
  await h.closePages();
  h.backend.clearFailures();
  h.backend.latency.clear();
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

async function openThread(prepare?: (page: Page) => Promise<unknown>): Promise<Opened> {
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
  await p.page.locator(".thread-panel .message").first().waitFor();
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
      dark: f.contentDocument?.documentElement.classList.contains("dark") ?? false,
      height: f.getBoundingClientRect().height,
    })),
  );
}

/** Scrolls the panel through every message so that each frame is built. */
async function scrollThrough(page: Page): Promise<void> {
  for (let i = 0; i < 200; i++) {
    const done = await page.evaluate(() => {
      const c = document.querySelector(".thread-content")!;
      const before = c.scrollTop;
      c.scrollTop += 600;
      return c.scrollTop === before;
    });
    await page.waitForTimeout(30);
    if (done) break;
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
    await expect.poll(async () => (await frames(p.page)).length).toBe(HOSTILE.length);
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
        for (const a of Array.from(d.querySelectorAll("a"))) {
          a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
          a.dispatchEvent(new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
          n++;
        }
      }
      return n;
    });
    expect(linkCount).toBeGreaterThan(10);
    await p.page.waitForTimeout(500);
    await shot(p.page, "hostile");

    expect(p.ran).toEqual([]);
    expect(h.foreign).toEqual([]);
    const origin = h.server.origin;
    const own = p.requests.filter((u) => !u.startsWith(`${origin}/bridge/`) && u !== `${origin}/iframe/inject.css`);
    expect(own).toEqual([]);
    expect(p.page.url()).toContain("app=emails");
    for (const f of await frames(p.page)) expect(f.url).toBe("about:srcdoc");
    // Only web and mail addresses went to the browser.
    const opened = calls("AppService.OpenLink").map((a) => String(a[0]));
    expect(opened.length).toBeGreaterThan(0);
    for (const url of opened) expect(url).toMatch(/^(https?:|mailto:)/);
    expect(opened).not.toContain("file:///etc/passwd");
    expect(p.errors).toEqual([]);
  });
});
