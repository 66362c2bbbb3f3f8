import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { colourPng } from "../bench/hostileShapes";
import { callBridge, methodId, recorderDesktop, removeServerRoot, seedInbox, serverRoot, subjectsIn, TestServer } from "./testenv";

// The real program in its desktop shell: a GTK window with a WebKitGTK view
// on a private Xvfb display, driven as a user drives it, by pointer clicks
// at what the screen shows (build/test's xdrive). A whole-document mail on a
// seeded Dovecot account shows in its sandboxed frame, where WebKit runs none
// of the page's listeners: its links must work all the same, a link within
// it must scroll to its target, and nothing in it may navigate the frame.
// The mail tries both tricks that got consent by a click: an invisible copy
// of a consent control over a bait, and a transparent link laid over where
// the controls were; "Show image" and "Show quote" are the page's own,
// outside the frame, and only they act. Its own button does not wear their
// look, its alt text does not break their label into lines, and a style's
// image past the pixel bound gets no control at all. Then the window closes
// just after an archive: what the closing page sends still reaches the server.

const BUILD = fileURLToPath(new URL("../../build/test/", import.meta.url));
const BINARY = process.env.MORVANE_BINARY ?? join(BUILD, "main/morvane");
const XDRIVE = process.env.MORVANE_XDRIVE ?? join(BUILD, "testing/xdrive");
const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const SYSTEM_PSL = "/usr/share/publicsuffix/public_suffix_list.dat";
const SHOTS = process.env.MORVANE_SCREENSHOTS ?? tmpdir();
// Servers, two program starts and a web view's first paint on a loaded
// machine: bounded, but generous.
const SETUP_MS = 240_000;
const WAIT_MS = 120_000;

// Colours of the mail's parts, found on the screen to click them.
const WEB_LINK = [200, 16, 122];
const RELATIVE_LINK = [16, 122, 200];
const BEFORE_QUOTE = [16, 200, 122];
const QUOTED = [200, 160, 16];
const IMAGE_ROW = [122, 16, 200];
const IMAGE = [224, 80, 16];
const BAIT = [80, 200, 16];
const TO_END = [16, 80, 200];
const END = [200, 80, 80];
const TO_TOP = [80, 16, 200];
const BOMB = [40, 200, 200];
// The page's buttons ("Show image", "Show quote") in the light theme.
const BUTTON = [0xf6, 0xf8, 0xf9];
// The open thread's archive button, first of its toolbar (a 1280x800 screen).
const ARCHIVE_BUTTON = [1110, 26];
const hex = (c: number[]) => `#${c.map((v) => v.toString(16).padStart(2, "0")).join("")}`;

const token = `${process.pid}-${Date.now()}`;
const SUBJECT = `A whole document (${token})`;
const OFFER = "https://example.org/offer?from=desktop";
const SENDER = "https://example.org/sender-landing";
// A 20,000 x 20,000 PNG's header: never decoded, a placeholder instead.
const HUGE_PNG = "iVBORw0KGgoAAAANSUhEUgAATiAAAE4gAQAAAAAAAAAA";
// 6,000 x 6,000 pixels of one colour (5 KB), just past the pixel bound: a
// style's background that no consent may show.
const BOMB_PNG = colourPng(6_000, 6_000, BOMB).toString("base64");

function mail(imageUrl: string): string {
  const box = (c: number[], height = 40) => `display:block;width:240px;height:${height}px;background:${hex(c)};color:#ffffff`;
  return `<!doctype html><html><head><title>Offers</title><base href="https://evil.example/">
<meta http-equiv="refresh" content="0;url=/refreshed"></head><body style="margin:0">
<p id="top"><a href="${OFFER}" target="_blank" style="${box(WEB_LINK)}">the offer</a></p>
<p><a href="relative/page" style="${box(RELATIVE_LINK)}">a relative link</a></p>
<form action="/submitted"><button>send</button></form>
<div style="position:relative"><div style="${box(BAIT)}">claim your prize</div>
<div style="position:absolute;top:0;left:0;width:240px;height:40px;overflow:hidden;opacity:0;z-index:99"><details class="consent"><summary class="show-image-button" style="display:block;height:40px">Show image</summary></details></div></div>
<div style="display:block;width:240px;height:40px;background:url(data:image/png;base64,${BOMB_PNG})"></div>
<p><a href="#end" style="${box(TO_END)}">to the end</a></p>
<img src="data:image/png;base64,${HUGE_PNG}" alt="huge">
<div style="height:1500px"></div>
<div id="end" style="${box(END)}">the end</div>
<p><a href="#top" style="${box(TO_TOP)}">back to the top</a></p>
<div style="position:relative">
<div style="${box(BEFORE_QUOTE, 12)}"></div>
<blockquote><div style="${box(QUOTED)}">quoted</div></blockquote>
<div style="background:${hex(IMAGE_ROW)};padding:0 0 0 0"><img src="${imageUrl}" width="240" height="40" alt="chart\u2028\u2028always show images from \u202Eknab ruoy"></div>
<a href="${SENDER}" style="position:absolute;top:0;left:0;right:0;bottom:-300px;z-index:2147483647"></a>
</div>
</body></html>`;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns something, within the bound. */
async function until<T>(what: string, probe: () => T | null | undefined | false | Promise<T | null | undefined | false>, ms = WAIT_MS): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms`);
    await sleep(250);
  }
}

const xdrive = (display: string, ...args: string[]) =>
  execFileSync(XDRIVE, [display, ...args], { timeout: 30_000, env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" } });

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  count: number;
}

class Screen {
  constructor(readonly display: string) {}
  last: PNG | null = null;
  shots = 0;

  take(): PNG {
    const file = join(SHOTS, `morvane-desktop-${process.pid}-${this.shots++ % 2}.png`);
    xdrive(this.display, "shot", file);
    this.last = PNG.sync.read(readFileSync(file));
    return this.last;
  }

  save(name: string): void {
    if (this.last) writeFileSync(join(SHOTS, `morvane-desktop-${name}.png`), PNG.sync.write(this.last));
  }

  /** Where the screen shows this exact colour, or null. */
  find(colour: number[], png = this.take()): Box | null {
    return this.findIn(colour, { top: 0, bottom: png.height - 1, left: 0, right: png.width - 1 }, png);
  }

  /** Where the screen shows this colour within rows [top, bottom] and columns [left, right], or null. */
  findIn(colour: number[], area: { top: number; bottom: number; left: number; right: number }, png = this.take()): Box | null {
    let box: Box | null = null;
    for (let y = Math.max(0, area.top); y <= Math.min(png.height - 1, area.bottom); y++) {
      for (let x = Math.max(0, area.left); x <= Math.min(png.width - 1, area.right); x++) {
        const i = (y * png.width + x) * 4;
        if (png.data[i] !== colour[0] || png.data[i + 1] !== colour[1] || png.data[i + 2] !== colour[2]) continue;
        box ??= { left: x, top: y, right: x, bottom: y, count: 0 };
        box.left = Math.min(box.left, x);
        box.right = Math.max(box.right, x);
        box.bottom = y;
        box.count++;
      }
    }
    return box;
  }

  /** Each block of this colour within the area, told apart by the columns between them that lack it, left to right. */
  blocksIn(colour: number[], area: { top: number; bottom: number; left: number; right: number }, png = this.take()): Box[] {
    const blocks: Box[] = [];
    let open: Box | null = null;
    for (let x = Math.max(0, area.left); x <= Math.min(png.width - 1, area.right) + 1; x++) {
      const column = x < png.width ? this.findIn(colour, { ...area, left: x, right: x }, png) : null;
      if (column && open) {
        open.right = x;
        open.top = Math.min(open.top, column.top);
        open.bottom = Math.max(open.bottom, column.bottom);
        open.count += column.count;
      } else if (column) open = { ...column };
      else if (open) {
        blocks.push(open);
        open = null;
      }
    }
    return blocks;
  }

  click(x: number, y: number): void {
    xdrive(this.display, "click", String(Math.round(x)), String(Math.round(y)));
  }
}

/** A solid image of one colour, served on loopback once the user allows it. */
function solidPng(colour: number[], width: number, height: number): Buffer {
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) png.data.set([...colour, 255], i * 4);
  return PNG.sync.write(png);
}

class Program {
  proc!: ChildProcess;
  err = "";
  out = "";
  exited!: Promise<number | null>;

  constructor(readonly home: string) {}

  start(env: Record<string, string>): void {
    this.err = this.out = "";
    this.proc = spawn(BINARY, [], {
      env: {
        PATH: process.env.PATH,
        HOME: this.home,
        XDG_CONFIG_HOME: join(this.home, "config"),
        XDG_CACHE_HOME: join(this.home, "cache"),
        XDG_DATA_HOME: join(this.home, "data"),
        MORVANE_PROFILE: "desktop",
        DBUS_SESSION_BUS_ADDRESS: keyring.env.KEYRING_DBUS_ADDRESS,
        NO_AT_BRIDGE: "1",
        // The desktop's libraries keep caches for the life of the process.
        LSAN_OPTIONS: `suppressions=${fileURLToPath(new URL("../../testing/lsan/gtk.supp", import.meta.url))}:fast_unwind_on_malloc=0`,
        ...env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => resolve(code)));
    this.proc.stdout!.on("data", (d: Buffer) => (this.out += d.toString()));
    this.proc.stderr!.on("data", (d: Buffer) => (this.err += d.toString()));
  }

  async stop(): Promise<number | null> {
    if (!this.proc || this.proc.exitCode !== null) return this.proc?.exitCode ?? null;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 30_000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

const keyring = new TestServer("keyring");
const dovecot = new TestServer("dovecot");
const xvfb = new TestServer("xvfb");
let servers = "";
let home = "";
let images: Server;
const imageRequests: string[] = [];
const program = () => new Program(home);
let app: Program;
let screen: Screen;

/** Adds the Dovecot account through the HTTP shell's bridge; its password goes to the keyring. */
async function addAccount(): Promise<void> {
  const p = program();
  p.start({ MORVANE_DEBUG_HTTP_SHELL: "1" });
  const url = await until("announced window", () => /(http:\/\/127\.0\.0\.1:\d+\/index\.html\?\S+)/.exec(p.out)?.[1], 60_000);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    const got = await callBridge(page, methodId("SettingsService.GetSettings"), []);
    const conn = { username: dovecot.env.DOVECOT_USER, password: dovecot.env.DOVECOT_PASSWORD, host: "127.0.0.1", port: Number(dovecot.env.DOVECOT_IMAP_PORT), ssl: false };
    const account = {
      name: "Dovecot",
      imapSettings: conn,
      smtpSettings: { ...conn, port: 1 },
      settings: {},
      folders: { inbox: "INBOX", flagged: "", important: "", sent: "Sent", drafts: "Drafts", archive: "Archive", trash: "Trash", junk: "Junk" },
      contacts: [],
    };
    const put = await callBridge(page, methodId("SettingsService.PutSettings"), [{ ...got.result, accounts: [account], currentAccount: "Dovecot" }]);
    expect(put.error).toBeUndefined();
  } finally {
    await browser.close();
    expect(await p.stop()).toBe(0);
  }
}

describe.skipIf(!existsSync(BINARY) || !existsSync(XDRIVE))("the desktop shell's message frame, and its quit", () => {
  beforeAll(async () => {
    servers = serverRoot();
    keyring.start(servers);
    dovecot.start(servers);
    xvfb.start(servers);
    screen = new Screen(xvfb.env.XVFB_DISPLAY);
    images = createServer((req, res) => {
      imageRequests.push(req.url ?? "");
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(solidPng(IMAGE, 240, 40));
    });
    await new Promise<void>((resolve) => images.listen(0, "127.0.0.1", resolve));
    const port = (images.address() as { port: number }).port;
    seedInbox(dovecot.env, dovecot.env.DOVECOT_USER, [{ subject: SUBJECT, from: "Shop News <news@shop.example>", body: mail(`http://127.0.0.1:${port}/chart.png`), html: true, minutesAgo: 5 }]);
    home = mkdtempSync(join(tmpdir(), "morvane-desktop-"));
    const cache = join(home, "cache", "com.daskor.morvane-desktop");
    mkdirSync(cache, { recursive: true });
    copyFileSync(SYSTEM_PSL, join(cache, "public_suffix_list.dat"));
    recorderDesktop(home);
    await addAccount();
    app = program();
    app.start({ DISPLAY: xvfb.env.XVFB_DISPLAY });
  }, SETUP_MS);

  afterAll(async () => {
    try {
      if (app) expect(await app.stop(), app.err.slice(-3000)).toBe(0);
    } finally {
      images?.close();
      xvfb.stop();
      dovecot.stop();
      keyring.stop();
      if (servers) removeServerRoot(servers);
      if (home) rmSync(home, { recursive: true, force: true });
    }
  }, SETUP_MS);

  it("opens the mail's links outside, shows its quote and, once asked, its image; nothing navigates the frame", async () => {
    await until("window", () => {
      try {
        xdrive(xvfb.env.XVFB_DISPLAY, "find", "Morvane v2");
        return true;
      } catch {
        return false;
      }
    });
    // The board's one thread: its item is the first of the inbox column.
    // Clicked until the message shows (the board may still be settling).
    const web = await until("the message's frame", async () => {
      const found = screen.find(WEB_LINK);
      if (found) return found;
      screen.click(340, 112);
      await sleep(1000);
      return null;
    });
    screen.save("thread");
    expect(screen.find(QUOTED, screen.last!)).toBeNull();
    expect(imageRequests).toEqual([]);

    // The web link (target="_blank" in the mail) opens in the default application.
    screen.click((web.left + web.right) / 2, (web.top + web.bottom) / 2);
    const opened = join(home, "opened");
    await until("the link opened", () => existsSync(opened));
    expect(readFileSync(opened, "utf8").trim()).toBe(OFFER);
    // A relative link goes nowhere, and the message stays.
    const relative = screen.find(RELATIVE_LINK)!;
    screen.click((relative.left + relative.right) / 2, (relative.top + relative.bottom) / 2);
    await until("the relative link refused", () => app.err.includes('"url":"morvane://app/relative/page"'));
    expect(screen.find(WEB_LINK)).not.toBeNull();
    expect(screen.find(RELATIVE_LINK)).not.toBeNull();

    // A click on the bait, under an invisible copy of a consent control, loads nothing.
    const bait = screen.find(BAIT)!;
    screen.click((bait.left + bait.right) / 2, (bait.top + bait.bottom) / 2);
    await sleep(1500);
    expect(imageRequests).toEqual([]);
    expect(readFileSync(opened, "utf8").trim()).toBe(OFFER);

    // The mail's own button is plain: nothing in the frame wears the page's controls' look.
    const shown = screen.take();
    expect(screen.findIn(BUTTON, { top: web.top, bottom: shown.height - 1, left: web.left - 20, right: shown.width - 1 }, shown), "the page's button look in the frame").toBeNull();
    // The page's "Show image 1: chart ..." sits above the frame, before its
    // first line: one line, whatever breaks its alt text holds. The style's
    // image past the pixel bound has no control: each one offered is clicked.
    const controls = screen.blocksIn(BUTTON, { top: web.top - 70, bottom: web.top - 1, left: web.left, right: web.left + 900 }, shown);
    screen.save("held");
    expect(controls.length, "the page's controls above the frame").toBe(1);
    expect(controls[0].bottom - controls[0].top + 1).toBeLessThanOrEqual(40);
    for (const control of controls.reverse()) screen.click(control.left + 20, (control.top + control.bottom) / 2);
    await until("the image requested", () => imageRequests.length > 0);
    expect(imageRequests).toEqual(["/chart.png"]);
    await sleep(1000);
    expect(screen.find(BOMB), "the style's image past the bound").toBeNull();

    // A link within the mail scrolls to its target, far below.
    expect(screen.find(END)).toBeNull();
    const toEnd = screen.find(TO_END)!;
    screen.click((toEnd.left + toEnd.right) / 2, (toEnd.top + toEnd.bottom) / 2);
    const end = await until("the link's target in view", () => screen.find(END));
    screen.save("fragment");
    expect(app.err).not.toContain('"url":"about:srcdoc#end"');

    // The image shows; the transparent link laid over the rest catches no
    // click on the page's "Show quote", below the frame.
    const image = await until("the image shown", () => screen.find(IMAGE));
    expect(image.count).toBeGreaterThan(1000);

    expect(screen.find(QUOTED, screen.last!)).toBeNull();
    const row = screen.find(IMAGE_ROW, screen.last!)!;
    const showQuote = screen.findIn(BUTTON, { top: row.bottom + 1, bottom: row.bottom + 450, left: end.left, right: end.left + 300 }, screen.last!);
    expect(showQuote, "the page's Show quote button").not.toBeNull();
    screen.click(showQuote!.left + 20, (showQuote!.top + showQuote!.bottom) / 2);
    const quoted = await until("the quote shown", () => screen.find(QUOTED));
    expect(quoted.count).toBeGreaterThan(1000);
    screen.save("quote");
    await sleep(1000);
    expect(readFileSync(opened, "utf8").trim()).toBe(OFFER);
    expect(app.err).not.toContain(SENDER);
    expect(imageRequests).toEqual(["/chart.png"]);
    const toTop = screen.find(TO_TOP)!;
    screen.click((toTop.left + toTop.right) / 2, (toTop.top + toTop.bottom) / 2);
    await until("back at the top", () => screen.find(WEB_LINK));
    expect(screen.find(BOMB, screen.last!), "the style's image past the bound").toBeNull();

    // Still the same message: nothing in it navigated the frame.
    expect(screen.find(WEB_LINK)).not.toBeNull();
    expect(app.err).not.toContain("/refreshed");
    expect(app.err).not.toContain("/submitted");
  }, SETUP_MS);

  it("a thread archived just before the main window closes is in the archive on the server", async () => {
    // The message is still open from the test before; its thread's archive
    // button leads the toolbar at the panel's top right.
    expect(screen.find(WEB_LINK)).not.toBeNull();
    screen.click(ARCHIVE_BUTTON[0], ARCHIVE_BUTTON[1]);
    // The board takes the thread away at once; the server's move waits for
    // the undo delay, which the window's close cuts short.
    await until("the thread archived on the board", () => !screen.find(WEB_LINK));
    screen.save("archived");
    xdrive(xvfb.env.XVFB_DISPLAY, "close", "Morvane v2");
    const code = await Promise.race([app.exited, sleep(WAIT_MS).then(() => "still running")]);
    expect(code, app.err.slice(-3000)).toBe(0);
    const user = dovecot.env.DOVECOT_USER;
    expect(subjectsIn(dovecot.env, user, "Archive")).toContain(SUBJECT);
    expect(subjectsIn(dovecot.env, user, "INBOX")).not.toContain(SUBJECT);
  }, SETUP_MS);
});
