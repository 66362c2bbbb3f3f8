import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { callBridge, expungeFromInbox, FaultProxy, flagInInbox, methodId, recorderDesktop, removeServerRoot, seedInbox, serverRoot, subjectsIn, TestServer, type SeedMessage } from "./testenv";

// The real program behind its loopback HTTP shell, driven by Debian's
// Chromium: the one end-to-end suite of the whole system. It runs in
// fake-mail mode and against a seeded account of a private Dovecot, with a
// private Secret Service for the accounts' passwords.

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const BINARY = process.env.MORVANE_BINARY ?? fileURLToPath(new URL("../../build/test/main/morvane", import.meta.url));
const SYSTEM_PSL = "/usr/share/publicsuffix/public_suffix_list.dat";

// A fresh profile has no account: the main window shows the welcome screen.
const MAIN_VIEW = '[data-view="welcome"]';
const BOARD = '[data-view="emails"]';
// Servers, the program and the browser start in the hooks, and an account's
// test and first page take the program's own network waits: bounded, but
// generous for a loaded machine.
const SETUP_MS = 180_000;

const SHOTS = process.env.MORVANE_SCREENSHOTS ?? tmpdir();
const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `morvane-app-${name}.png`), fullPage: true });


class App {
  /**
   * `env` adds to or overrides the program's environment (fake-mail mode by
   * default); `dialogs` answers its file dialogs in order (see README), given
   * the program's home directory.
   */
  constructor(
    private readonly env: Record<string, string> = {},
    private readonly dialogs?: (home: string) => unknown[],
  ) {}

  home = "";
  proc!: ChildProcess;
  out = "";
  err = "";
  url!: URL;
  exited!: Promise<number | null>;

  async start(): Promise<void> {
    this.home = mkdtempSync(join(tmpdir(), "morvane-app-"));
    // A cached public-suffix list, so the program fetches none.
    const cache = join(this.home, "cache", "com.daskor.morvane-e2e");
    mkdirSync(cache, { recursive: true });
    copyFileSync(SYSTEM_PSL, join(cache, "public_suffix_list.dat"));
    recorderDesktop(this.home);
    const dialogs = join(this.home, "dialogs.json");
    if (this.dialogs) writeFileSync(dialogs, JSON.stringify(this.dialogs(this.home)));
    this.proc = spawn(BINARY, [], {
      env: {
        PATH: process.env.PATH,
        HOME: this.home,
        XDG_CONFIG_HOME: join(this.home, "config"),
        XDG_CACHE_HOME: join(this.home, "cache"),
        XDG_DATA_HOME: join(this.home, "data"),
        MORVANE_PROFILE: "e2e",
        MORVANE_DEBUG_FAKE_IMAP: "1",
        MORVANE_DEBUG_HTTP_SHELL: "1",
        DBUS_SESSION_BUS_ADDRESS: keyring.env.KEYRING_DBUS_ADDRESS,
        ...(this.dialogs ? { MORVANE_DEBUG_HTTP_SHELL_DIALOGS: dialogs } : {}),
        ...this.env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => resolve(code)));
    this.proc.stderr!.on("data", (d: Buffer) => (this.err += d.toString()));
    this.url = await new Promise<URL>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no window announced:\n${this.out}\n${this.err}`)), 60000);
      this.proc.stdout!.on("data", (d: Buffer) => {
        this.out += d.toString();
        const m = /(http:\/\/127\.0\.0\.1:\d+\/index\.html\?\S+)/.exec(this.out);
        if (m) {
          clearTimeout(timer);
          resolve(new URL(m[1]));
        }
      });
      this.proc.on("exit", () => reject(new Error(`the program ended:\n${this.err}`)));
    });
    origins.add(this.url.origin);
  }

  /** The main window's address with another route. */
  pageUrl(app: string): string {
    const u = new URL(this.url);
    u.searchParams.set("app", app);
    return u.toString();
  }

  async stop(): Promise<number | null> {
    this.proc.kill("SIGTERM");
    const code = await this.exited;
    rmSync(this.home, { recursive: true, force: true });
    return code;
  }

  /** Quits the program as a terminal would and checks that it closed its caches last. */
  async quit(): Promise<void> {
    if (!this.proc) return;
    const code = await this.stop();
    expect(code).toBe(0);
    const last = this.err.trim().split("\n").pop()!;
    expect(JSON.parse(last).message).toBe("Closed caches");
  }
}

// Names as mail libraries write them when they are not plain ASCII or too
// long for one line: an extended value, and encoded continuations.
const RFC2231_FILES = [
  { name: "notes-ü.txt", text: "Notes with an umlaut.\n", params: "filename*=utf-8''notes-%C3%BC.txt" },
  {
    name: "über-die-Planung-des-nächsten-Jahres.txt",
    text: "A long name.\n",
    params: "filename*0*=utf-8''%C3%BCber-die-Planung-des-n%C3%A4chsten;\r\n filename*1*=-Jahres.txt",
  },
];

let servers = "";
const keyring = new TestServer("keyring");
const app = new App();
let context: BrowserContext;
let profile = "";
// Every program's own origin; requests anywhere else are refused and kept.
const origins = new Set<string>();
const foreign: string[] = [];

const open = async (url: string) => {
  const page = await context.newPage();
  const errors: Error[] = [];
  const lines: string[] = [];
  page.on("pageerror", (e) => errors.push(e));
  page.on("console", (m) => lines.push(m.text()));
  await page.goto(url);
  return { page, errors, lines };
};

// The account form of the welcome screen, filled by hand (no
// autoconfiguration: the test machine reaches no mail provider), tested by
// the program against its servers and added; "Start using Morvane" saves it.
interface ManualAccount {
  name: string;
  imap: { username: string; password: string; host: string; port: number; ssl: boolean };
  smtp: { username: string; password: string; host: string; port: number; ssl: boolean; startTls: boolean };
}

async function addAccountOnWelcome(page: Page, a: ManualAccount): Promise<void> {
  await page.locator('.new-account-button[data-kind="generic"]').click();
  await page.getByRole("button", { name: "Set IMAP/SMTP settings manually" }).click();
  const form = page.locator("form.account-form");
  await form.locator('input[name="name"]').fill(a.name);
  // A new account's form opens on its IMAP tab.
  for (const [server, c] of [["imap", a.imap], ["smtp", a.smtp]] as const) {
    if (server === "smtp") await form.getByRole("button", { name: "Outgoing (SMTP) server" }).click();
    await form.locator(`input[name="${server}-username"]`).fill(c.username);
    await form.locator(`input[name="${server}-password"]`).fill(c.password);
    await form.locator(`input[name="${server}-host"]`).fill(c.host);
    await form.locator(`input[name="${server}-port"]`).fill(String(c.port));
    await form.locator(`input[name="${server}-ssl"]`).setChecked(c.ssl);
  }
  await form.locator('input[name="smtp-starttls"]').setChecked(a.smtp.startTls);
  await form.getByRole("button", { name: "Add account" }).click();
  // The program tests both servers before the form hands the account over.
  const added = page.locator(`.account-item[data-account="${a.name}"]`);
  const failed = page.locator(".account-form-error");
  await added.or(failed).first().waitFor({ timeout: 60_000 });
  if (await failed.count()) throw new Error(`the account test failed: ${await failed.textContent()}`);
  await page.getByRole("button", { name: "Start using Morvane" }).click();
  await page.locator(BOARD).waitFor({ timeout: 30_000 });
}

const inboxThreads = (page: Page) => page.locator('.column[data-folder="inbox"] .email');

/** Opens a thread from its item on the board and waits for its messages in the thread panel. */
async function openThread(page: Page, item: Locator): Promise<void> {
  // An item is keyed by its thread's oldest message: while first pages and
  // parent look-ups still arrive, the item may be replaced under the pointer.
  let last = "";
  await expect
    .poll(
      async () => {
        const now = (await page.locator(".email").evaluateAll((els) => els.map((e) => e.getAttribute("data-hash")))).join("\n");
        const same = now === last;
        last = now;
        return same;
      },
      { timeout: 60_000, interval: 1_000 },
    )
    .toBe(true);
  const subject = (await item.locator(".email-subject").textContent())?.trim() ?? "";
  await item.click();
  await page.locator(".thread-panel .message").first().waitFor({ timeout: 60_000 });
  // The panel shows the clicked thread (the item itself may have been
  // replaced meanwhile, by a newer message or an older one found late).
  expect(subject).not.toBe("");
  await expect.poll(() => page.locator(".thread-panel .thread-subject").textContent(), { timeout: 30_000 }).toContain(subject);
}

/** The text the user can read: the page's and that of every message frame. */
async function readableText(page: Page): Promise<string> {
  const texts = await Promise.all(page.frames().map((f) => f.evaluate(() => document.body?.innerText ?? "").catch(() => "")));
  return texts.join("\n");
}

// Skipped only when no program was built and none was named.
describe.skipIf(!process.env.MORVANE_BINARY && !existsSync(BINARY))("the program in a browser", () => {
  beforeAll(async () => {
    servers = serverRoot();
    keyring.start(servers);
    profile = mkdtempSync(join(tmpdir(), "morvane-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (origins.has(new URL(url).origin)) return route.continue();
      foreign.push(url);
      return route.abort("blockedbyclient");
    });
  }, SETUP_MS);

  afterAll(async () => {
    await context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
    keyring.stop();
    if (servers) removeServerRoot(servers);
    expect(foreign).toEqual([]);
  }, SETUP_MS);

  // A page left open keeps its event stream and, once an account exists,
  // its board's loading going.
  afterEach(async () => {
    for (const page of context.pages()) await page.close();
  });

  describe("in fake-mail mode", () => {
    beforeAll(() => app.start(), SETUP_MS);
    afterAll(() => app.quit(), SETUP_MS);

    it("boots the page from the program with its version and settings", async () => {
      const p = await open(app.url.toString());
      await p.page.locator(MAIN_VIEW).waitFor();
      expect(await p.page.locator("#no-app").count()).toBe(0);
      expect(await p.page.evaluate(() => (window as any).systemStore.props.currentVersion)).toMatch(/^2\.\d{12}$/);
      expect(await p.page.evaluate(() => (window as any).settingsStore.props.system.undoMS)).toBe(10000);
      expect(p.lines).toEqual(expect.arrayContaining(["Booting app", "Settings loaded, bootstrapping app to DOM..."]));
      expect(p.errors).toEqual([]);
      expect(p.lines.filter((l) => /Content Security Policy|Refused to/.test(l))).toEqual([]);
      await shot(p.page, "emails");
      await p.page.close();
    });

    it("answers real bridge calls with records and refuses what does not fit", async () => {
      const p = await open(app.pageUrl("emails"));
      await p.page.locator(MAIN_VIEW).waitFor();
      const stats = await callBridge(p.page, methodId("AppService.GetCacheStats"), []);
      expect(Object.keys(stats.result)).toEqual(expect.arrayContaining(["PageSize", "PageCount", "SchemaVersion"]));
      expect(await callBridge(p.page, methodId("AppService.GetCurrentVersion"), [])).toEqual({ result: expect.stringMatching(/^2\.\d{12}$/) });
      expect(await callBridge(p.page, methodId("SettingsService.GetSettings"), [1])).toEqual({
        error: { message: "SettingsService.GetSettings expects 0 arguments, got 1", kind: "TypeError" },
      });
      expect(await callBridge(p.page, 1, [])).toEqual({ error: { message: "unknown method: 1", kind: "TypeError" } });
      await p.page.close();
    });

    it("a settings change saved in one page reaches another page", async () => {
      const main = await open(app.pageUrl("emails"));
      const settings = await open(app.pageUrl("settings"));
      await main.page.locator(MAIN_VIEW).waitFor();
      await settings.page.locator('[data-view="settings"]').waitFor({ state: "attached" });
      // Both pages hold their event streams before the change is made.
      await expect.poll(() => settings.lines.some((l) => l.includes("Settings loaded"))).toBe(true);
      await new Promise((r) => setTimeout(r, 500));

      await main.page.evaluate(() => (window as any).settingsStore.addSidebarFolder("Projects"));
      await expect
        .poll(() => settings.page.evaluate(() => (window as any).settingsStore.props.sidebarFolders), { timeout: 10000 })
        .toEqual(["Projects"]);
      expect(settings.lines).toContain("[settingsStore] Received settings changed event");
      // The program kept it: a fresh page reads it back.
      const again = await open(app.pageUrl("emails"));
      await again.page.locator(MAIN_VIEW).waitFor();
      expect(await again.page.evaluate(() => (window as any).settingsStore.props.sidebarFolders)).toEqual(["Projects"]);
      expect(foreign).toEqual([]);
    });

    it("opens eight windows, each with its calls and the program's events, and events still come when windows close", async () => {
      // Chromium keeps six connections per host: a stream per window left
      // the seventh on "Loading Morvane...".
      type Opened = Awaited<ReturnType<typeof open>>;
      const pages: Opened[] = [];
      for (let i = 0; i < 8; i++) pages.push(await open(app.pageUrl(i % 2 ? "settings" : "emails")));
      for (const p of pages) {
        await expect.poll(() => p.lines.some((l) => l.includes("Settings loaded")), { timeout: 20_000 }).toBe(true);
      }
      const sidebar = (p: Opened) => p.page.evaluate(() => (window as any).settingsStore.props.sidebarFolders as string[]);
      // A change saved in one window reaches every other through the program's event.
      const reaches = async (from: Opened, to: Opened[]) => {
        const want = await sidebar(from);
        for (const p of to) await expect.poll(() => sidebar(p), { timeout: 10_000 }).toEqual(want);
      };
      // The windows share the stream only once one of them holds it.
      await new Promise((r) => setTimeout(r, 500));
      await pages[7].page.evaluate(() => (window as any).settingsStore.addSidebarFolder("Eight"));
      expect(await sidebar(pages[7])).toContain("Eight");
      await reaches(pages[7], pages);
      // The window that opened first holds the stream; another takes it over.
      for (const p of pages.slice(0, 6)) await p.page.close();
      // An event sent before the new holder's stream is open is lost (as
      // when a stream breaks): changes are made until one comes through.
      let n = 0;
      await expect
        .poll(
          async () => {
            const name = `Seven ${++n}`;
            await pages[6].page.evaluate((f) => (window as any).settingsStore.addSidebarFolder(f), name);
            await new Promise((r) => setTimeout(r, 1000));
            return (await sidebar(pages[7])).includes(name);
          },
          { timeout: 60_000 },
        )
        .toBe(true);
      await reaches(pages[6], pages.slice(6));
      for (const p of pages) expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("adds an account on the welcome screen; the board shows the inbox's threads and a click opens one", async () => {
      const p = await open(app.pageUrl("emails"));
      await p.page.locator(MAIN_VIEW).waitFor();
      // Fake mail takes any servers and any password.
      await addAccountOnWelcome(p.page, {
        name: "Fake",
        imap: { username: "me@fake.example", password: "fake-password", host: "imap.fake.example", port: 993, ssl: true },
        smtp: { username: "me@fake.example", password: "fake-password", host: "smtp.fake.example", port: 465, ssl: true, startTls: false },
      });
      const threads = inboxThreads(p.page);
      await threads.first().waitFor({ timeout: 60_000 });
      expect(await threads.count()).toBeGreaterThan(1);
      expect(await threads.first().locator(".email-subject").textContent()).not.toBe("");
      expect(await threads.first().locator(".email-account").textContent()).toContain("Fake");
      await shot(p.page, "fake-board");

      await openThread(p.page, threads.first());
      await shot(p.page, "fake-thread");
      expect(p.errors).toEqual([]);
      // The password went to the credential store, never into the page.
      const saved = await p.page.evaluate(() => (window as any).settingsStore.props.accounts[0].imapSettings.password);
      expect(saved).not.toBe("fake-password");
    }, SETUP_MS);
  });

  describe("against a seeded Dovecot account", () => {
    const dovecot = new TestServer("dovecot");
    const smtp = new TestServer("smtp");
    // The save dialog puts the attachment in the program's home.
    const real = new App({ MORVANE_DEBUG_FAKE_IMAP: "" }, (home) =>
      [join(home, "notes.txt"), ...RFC2231_FILES.map((f) => join(home, f.name))],
    );
    const token = `${process.pid}-${Date.now()}`;
    const newest = `Quarterly figures are in (${token})`;
    const deep = `Deep markup (${token})`;
    const cafe = `Rendez-vous (${token})`;
    const cafeText = "Le café est à côté de la gare, près de l’hôtel.";
    const nihongo = `Nihongo (${token})`;
    const nihongoText = "日本語のメールです。東京で会いましょう。";
    const starMe = `Star me (${token})`;
    const starredElsewhere = `Starred elsewhere (${token})`;
    const openMe = `Open me (${token})`;
    const contents = `A newsletter with contents (${token})`;
    const seeded: SeedMessage[] = [
      { subject: `Planning notes (${token})`, from: "Ann Example <ann@example.org>", body: "The agenda is attached.", minutesAgo: 180 },
      { subject: `Re: Planning notes (${token})`, from: "Bob Example <bob@example.org>", body: "Thanks, see you there.", minutesAgo: 120 },
      { subject: newest, from: "Carol Example <carol@example.net>", body: "Numbers for the quarter.", minutesAgo: 30 },
      // Nested past the sanitiser's depth limit: refused for its cost.
      { subject: deep, from: "Mallory Example <mallory@evil.example>", body: `${"<div>".repeat(5000)}deep markup`, html: true, minutesAgo: 60 },
      // A fragment, sanitised: its table of contents and "back to the top"
      // must reach their targets, which the sanitiser keeps under a prefix.
      {
        subject: contents,
        from: "News Example <news@example.org>",
        body: `<a name="top"></a><p><a href="#news">News</a> · <a href="#events">Events</a></p>${"<p>filler</p>".repeat(120)}<h2 id="news">News</h2>${"<p>filler</p>".repeat(120)}<h2 id="events">Events</h2>${"<p>filler</p>".repeat(120)}<p><a href="#top">Back to the top</a></p>`,
        html: true,
        minutesAgo: 70,
      },
      // Mail read as it was written: a windows-1252 body in quoted-printable
      // and a Shift_JIS one in base64.
      { subject: cafe, from: "Luc Example <luc@example.fr>", body: cafeText, charset: "windows-1252", transferEncoding: "quoted-printable", minutesAgo: 300 },
      { subject: nihongo, from: "Ken Example <ken@example.jp>", body: nihongoText, charset: "shift_jis", transferEncoding: "base64", minutesAgo: 310 },
      {
        subject: `Notes attached (${token})`,
        from: "Dan Example <dan@example.org>",
        body: "The notes are attached.",
        minutesAgo: 240,
        attachment: { name: "notes.txt", text: "Notes for the meeting.\n" },
      },
      {
        subject: `Files named the long way (${token})`,
        from: "Eve Example <eve@example.org>",
        body: "Both files are attached.",
        minutesAgo: 250,
        attachments: RFC2231_FILES,
      },
      {
        subject: `Only a file (${token})`,
        from: "Fay Example <fay@example.org>",
        body: "",
        noBody: true,
        minutesAgo: 260,
        attachments: [{ name: "résumé.txt", text: "The file's own words.\n", params: "filename*=UTF-8''r%C3%A9sum%C3%A9.txt" }],
      },
      { subject: starMe, from: "Gus Example <gus@example.org>", body: "A message to star.", minutesAgo: 400 },
      { subject: starredElsewhere, from: "Hal Example <hal@example.org>", body: "Starred by another client.", minutesAgo: 410 },
      { subject: openMe, from: "Ida Example <ida@example.org>", body: "A message to open.", minutesAgo: 420 },
    ];

    beforeAll(async () => {
      dovecot.start(servers);
      smtp.start(servers);
      seedInbox(dovecot.env, dovecot.env.DOVECOT_USER, seeded);
      await real.start();
    }, SETUP_MS);

    afterAll(async () => {
      try {
        await real.quit();
      } finally {
        smtp.stop();
        dovecot.stop();
      }
    }, SETUP_MS);

    /** Opens a reply window on the open thread's first message (in `folder`) and reads its quote. */
    async function replyTo(page: Page, folder: string) {
      const uid = await page.locator(".thread-panel .message[data-uid]").first().getAttribute("data-uid");
      const address = new URL(real.pageUrl("send"));
      for (const [key, value] of Object.entries({ mode: "reply", accountName: "Dovecot", folderName: folder, uid: uid ?? "" })) {
        address.searchParams.set(key, value);
      }
      const reply = await open(address.toString());
      const blockquote = reply.page.locator(".editor-surface blockquote");
      await blockquote.waitFor({ timeout: 30_000 });
      return { reply, quote: (await blockquote.textContent()) ?? "" };
    }

    it("adds the account through the welcome screen and shows its newest mail first", async () => {
      const p = await open(real.pageUrl("emails"));
      await p.page.locator(MAIN_VIEW).waitFor();
      // Plain IMAP and SMTP: the program allows it to 127.0.0.1 only.
      await addAccountOnWelcome(p.page, {
        name: "Dovecot",
        imap: { username: dovecot.env.DOVECOT_USER, password: dovecot.env.DOVECOT_PASSWORD, host: "127.0.0.1", port: Number(dovecot.env.DOVECOT_IMAP_PORT), ssl: false },
        smtp: { username: smtp.env.SMTP_USER, password: smtp.env.SMTP_PASSWORD, host: "127.0.0.1", port: Number(smtp.env.SMTP_PORT), ssl: false, startTls: false },
      });
      // The account test found the server's special folders.
      const folders = await p.page.evaluate(() => (window as any).settingsStore.props.accounts[0].folders);
      expect(folders).toMatchObject({ inbox: "INBOX", sent: "Sent", trash: "Trash" });

      const threads = inboxThreads(p.page);
      await threads.first().locator(".email-subject").getByText(newest).waitFor({ timeout: 60_000 });
      const subjects = await threads.locator(".email-subject").allTextContents();
      expect(subjects[0]).toBe(newest);
      expect(subjects.filter((s) => s.includes(token)).length).toBeGreaterThanOrEqual(2);
      expect(await threads.first().locator(".email-senders").textContent()).toContain("Carol");
      await shot(p.page, "dovecot-board");

      await openThread(p.page, threads.first());
      await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain("Numbers for the quarter.");
      await shot(p.page, "dovecot-thread");
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("shows a body too complex to sanitise as its source in preformatted text, never parsed as markup", async () => {
      const p = await open(real.pageUrl("emails"));
      const item = inboxThreads(p.page).filter({ hasText: deep });
      await item.first().waitFor({ timeout: 60_000 });
      await openThread(p.page, item.first());
      const body = p.page.locator(".thread-panel .message-html");
      await expect.poll(() => body.textContent(), { timeout: 30_000 }).toContain("This message is too complex to display formatted");
      expect(await p.page.locator(".thread-panel iframe.message-frame").count()).toBe(0);
      expect(await body.locator("div").count()).toBe(0);
      // The whole source, in pieces, shown at once: no control to open.
      const text = (await body.locator("pre.message-text").allTextContents()).join("");
      expect(text).toContain("<div><div><div>");
      expect(text.trimEnd().endsWith("deep markup")).toBe(true);
      await shot(p.page, "refused-as-text");
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("a sanitised fragment's links within it reach their targets and open nothing", async () => {
      const p = await open(real.pageUrl("emails"));
      const item = inboxThreads(p.page).filter({ hasText: contents });
      await item.first().waitFor({ timeout: 60_000 });
      await openThread(p.page, item.first());
      const body = p.page.locator(".thread-panel .message-html");
      await body.locator("h2").first().waitFor({ timeout: 30_000 });
      const opened = join(real.home, "opened");
      const openedBefore = existsSync(opened) ? readFileSync(opened, "utf8") : "";
      const inView = (selector: string) =>
        body.locator(selector).evaluate((el) => {
          const r = el.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight;
        });
      expect(await inView("h2 >> nth=1")).toBe(false);
      await body.getByRole("link", { name: "Events" }).click();
      await expect.poll(() => inView("h2 >> nth=1")).toBe(true);
      await body.getByRole("link", { name: "Back to the top" }).click();
      await expect.poll(() => inView("a >> nth=1")).toBe(true);
      expect(await inView("h2 >> nth=1")).toBe(false);
      await p.page.waitForTimeout(500);
      expect(existsSync(opened) ? readFileSync(opened, "utf8") : "").toBe(openedBefore);
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("shows windows-1252 and Shift_JIS mail with its own letters: excerpt, body and reply quote", async () => {
      const p = await open(real.pageUrl("emails"));
      for (const [subject, text] of [[cafe, cafeText], [nihongo, nihongoText]]) {
        const item = inboxThreads(p.page).filter({ hasText: subject });
        await item.first().waitFor({ timeout: 60_000 });
        // The excerpt keeps the letters (its algorithm drops only symbols;
        // the body's last line break becomes ". ").
        expect(await item.first().locator(".email-excerpt").textContent()).toContain(text);
        await openThread(p.page, item.first());
        await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain(text);
        await shot(p.page, `dovecot-charset-${subject === cafe ? "windows-1252" : "shift_jis"}`);

        // The reply window quotes the same text.
        const { reply, quote } = await replyTo(p.page, "inbox");
        expect(quote).toContain(text);
        await shot(reply.page, `dovecot-charset-reply-${subject === cafe ? "windows-1252" : "shift_jis"}`);
        expect(reply.errors).toEqual([]);
        await reply.page.close();
      }
      expect(await readableText(p.page)).not.toContain("\uFFFD");
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("saves an attachment where the save dialog says and opens the saved file on the next click", async () => {
      const p = await open(real.pageUrl("emails"));
      const item = inboxThreads(p.page).filter({ hasText: `Notes attached (${token})` });
      await item.waitFor({ timeout: 60_000 });
      await openThread(p.page, item);
      const link = p.page.locator(".thread-panel .attachment").filter({ hasText: "notes.txt" });
      // The body is the message's text, not the attached file's.
      await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain("The notes are attached.");
      expect(await readableText(p.page)).not.toContain("Notes for the meeting.");
      await link.click();
      await expect.poll(() => link.textContent(), { timeout: 30_000 }).toContain("File saved, click to open");
      const saved = join(real.home, "notes.txt");
      expect(readFileSync(saved, "utf8")).toBe("Notes for the meeting.\n");
      // The e-mail service saved it: the application service opens it.
      await link.click();
      const opened = join(real.home, "opened");
      await expect.poll(() => existsSync(opened), { timeout: 30_000 }).toBe(true);
      // The desktop entry takes %u: GIO hands a local file over as its path.
      expect(readFileSync(opened, "utf8").trim()).toBe(saved);
      expect(p.lines.filter((l) => l.includes("Failed to open the saved file"))).toEqual([]);
      expect(p.errors).toEqual([]);
    }, SETUP_MS);
    it("lists files named in RFC 2231 form and saves them; a message whose only text is a file shows it", async () => {
      const p = await open(real.pageUrl("emails"));
      const item = inboxThreads(p.page).filter({ hasText: `Files named the long way (${token})` });
      await item.waitFor({ timeout: 60_000 });
      expect(await item.locator(".email-counter", { has: p.page.locator(".fa-paperclip") }).textContent()).toBe(" 2");
      await openThread(p.page, item);
      await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain("Both files are attached.");
      const links = p.page.locator(".thread-panel .attachment");
      await expect.poll(() => links.count(), { timeout: 30_000 }).toBe(2);
      await shot(p.page, "dovecot-rfc2231-files");
      for (const [i, file] of RFC2231_FILES.entries()) {
        expect(await links.nth(i).textContent()).toContain(file.name);
        await links.nth(i).click();
        await expect.poll(() => links.nth(i).textContent(), { timeout: 30_000 }).toContain("File saved, click to open");
        expect(readFileSync(join(real.home, file.name), "utf8")).toBe(file.text);
      }

      const only = inboxThreads(p.page).filter({ hasText: `Only a file (${token})` });
      await openThread(p.page, only);
      await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain("The file's own words.");
      await expect.poll(() => p.page.locator(".thread-panel .attachment").textContent(), { timeout: 30_000 }).toContain("résumé.txt");
      await shot(p.page, "dovecot-only-a-file");
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("a star, an unstar and an open are the server's marks after a reload; another client's star and unstar show after a sync", async () => {
      const p = await open(real.pageUrl("emails"));
      const user = dovecot.env.DOVECOT_USER;
      const item = (subject: string) => inboxThreads(p.page).filter({ hasText: subject }).first();
      const starShown = (subject: string) => item(subject).locator(".email-star").count();
      for (const subject of [starMe, starredElsewhere, openMe]) await item(subject).waitFor({ timeout: 60_000 });
      // An item takes the pointer (and shows its buttons) on its second move.
      await item(starMe).scrollIntoViewIfNeeded();
      const box = (await item(starMe).boundingBox())!;
      for (let i = 0; i < 3; i++) await p.page.mouse.move(box.x + 40 + i * 10, box.y + 30);
      await item(starMe).locator(".email-star-button").click();
      await item(starMe).locator(".email-star").waitFor({ timeout: 30_000 });
      expect(flagInInbox(dovecot.env, user, starMe, "")).toEqual([expect.arrayContaining(["\\Flagged"])]);
      await openThread(p.page, item(openMe));
      await expect.poll(() => flagInInbox(dovecot.env, user, openMe, "")[0], { timeout: 30_000 }).toContain("\\Seen");
      await p.page.keyboard.press("Escape");

      // After the reload, every state the items show from their first render on.
      await p.page.addInitScript((subjects: string[]) => {
        const shown: Record<string, string[]> = {};
        (window as any).shownMarks = shown;
        const record = () => {
          for (const el of document.querySelectorAll(".email")) {
            const subject = el.querySelector(".email-subject")?.textContent ?? "";
            for (const s of subjects) {
              if (!subject.includes(s)) continue;
              const state = `${el.classList.contains("unread") ? "unread" : "read"} ${el.querySelector(".email-star") ? "starred" : "plain"}`;
              const list = (shown[s] ??= []);
              if (list.at(-1) !== state) list.push(state);
            }
          }
        };
        new MutationObserver(record).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      }, [starMe, openMe]);
      const syncsDone = () => p.lines.filter((l) => l.includes("ended: Sync: Dovecot/inbox")).length;
      const before = syncsDone();
      await p.page.reload();
      for (const subject of [starMe, openMe]) await item(subject).waitFor({ timeout: 60_000 });
      // The column's first sync after its first page has nothing to change.
      await expect.poll(syncsDone, { timeout: 60_000 }).toBeGreaterThan(before);
      expect(await p.page.evaluate(() => (window as any).shownMarks)).toEqual({ [starMe]: ["unread starred"], [openMe]: ["read plain"] });
      await item(starredElsewhere).scrollIntoViewIfNeeded();
      await shot(p.page, "dovecot-marks-after-reload");

      // Another client stars one and unstars the other; a sync shows both.
      flagInInbox(dovecot.env, user, starredElsewhere, "+FLAGS.SILENT");
      flagInInbox(dovecot.env, user, starMe, "-FLAGS.SILENT");
      const header = p.page.locator('.column[data-folder="inbox"] .column-header');
      await expect
        .poll(
          async () => {
            await header.hover();
            await header.getByLabel("Sync emails").click();
            return [await starShown(starredElsewhere), await starShown(starMe)];
          },
          { timeout: 60_000, interval: 2_000 },
        )
        .toEqual([1, 0]);
      await item(starredElsewhere).scrollIntoViewIfNeeded();
      await shot(p.page, "dovecot-marks-of-another-client");
      expect(await p.page.evaluate(() => (window as any).requestStore.props.requestErrors)).toEqual([]);
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("a column typed with the archive's server name is the archive's own column, and shows what is archived", async () => {
      const p = await open(real.pageUrl("emails"));
      const threads = inboxThreads(p.page);
      await threads.first().waitFor({ timeout: 60_000 });
      const system = await p.page.evaluate(() => (window as any).settingsStore.props.system);
      // A short undo delay: the archive reaches the server soon.
      await p.page.evaluate((sys) => (window as any).settingsStore.updateSettings({ system: { ...sys, undoMS: 500 } }), system);
      try {
        await p.page.locator(".add-column").click();
        const input = p.page.getByPlaceholder("Column name...");
        await input.fill("Archive");
        await input.press("Enter");
        // Both names are one folder in the back end: what a sync of one
        // hands out, the other never sees.
        const archive = p.page.locator('.column[data-folder="archive"]');
        await archive.waitFor({ timeout: 30_000 });
        expect(await p.page.locator('.column[data-folder="Archive"]').count()).toBe(0);

        const subject = `Planning notes (${token})`;
        const item = threads.filter({ hasText: subject }).first();
        // An item takes the pointer (and shows its buttons) on its second move.
        const box = (await item.boundingBox())!;
        for (let i = 0; i < 3; i++) await p.page.mouse.move(box.x + 40 + i * 10, box.y + 30);
        await item.locator(".email-archive-button").click();
        await archive.locator(".email", { hasText: subject }).first().waitFor({ timeout: 60_000 });
        await shot(p.page, "dovecot-archive-column");
      } finally {
        await p.page.evaluate(() => {
          const s = (window as any).settingsStore;
          return s.removeColumn(s.getCurrentColumns().indexOf("archive"));
        });
        await p.page.evaluate((sys) => (window as any).settingsStore.updateSettings({ system: sys }), system);
      }
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    it("an account removed in the settings window leaves the board with its threads and counts as the change arrives", async () => {
      const main = await open(real.pageUrl("emails"));
      const inbox = main.page.locator('.column[data-folder="inbox"]');
      await inboxThreads(main.page).first().waitFor({ timeout: 60_000 });
      const settings = await open(real.pageUrl("settings"));
      await settings.page.locator('[data-view="settings"]').waitFor({ state: "attached" });
      for (const p of [main, settings]) await expect.poll(() => p.lines.some((l) => l.includes("Settings loaded"))).toBe(true);
      // Both pages hold their event streams before the change is made.
      await new Promise((r) => setTimeout(r, 500));

      // The same mailbox once more under another name.
      await settings.page.evaluate(() => {
        const s = (window as any).settingsStore;
        const [first] = s.props.accounts;
        return s.updateSettings({ accounts: [first, { ...first, name: "Second" }] });
      });
      const second = inboxThreads(main.page).filter({ has: main.page.locator(".email-account", { hasText: "Second" }) });
      await second.first().waitFor({ timeout: 60_000 });
      await expect.poll(() => inbox.locator(".column-count").textContent(), { timeout: 30_000 }).toContain("in 2 accounts");

      await settings.page.evaluate(() => {
        const s = (window as any).settingsStore;
        return s.updateSettings({ accounts: s.props.accounts.filter((a: { name: string }) => a.name !== "Second") });
      });
      // Well before the next sync pass (30 s) would have synchronised it.
      await expect.poll(() => second.count(), { timeout: 10_000 }).toBe(0);
      await expect.poll(() => inbox.locator(".column-count").textContent(), { timeout: 10_000 }).toContain("in 1 account");
      expect(await inboxThreads(main.page).count()).toBeGreaterThan(0);
      await shot(main.page, "dovecot-account-removed");
      const errors = await main.page.evaluate(() => (window as any).requestStore.props.requestErrors);
      expect(errors).toEqual([]);
      expect(main.errors).toEqual([]);
    }, SETUP_MS);

    it("an edited account still sees what another client deletes within a sync pass, and opens and quotes what it moved", async () => {
      const first = await open(real.pageUrl("emails"));
      await inboxThreads(first.page).first().waitFor({ timeout: 60_000 });
      const { system, account } = await first.page.evaluate(() => {
        const s = (window as any).settingsStore.props;
        return { system: s.system, account: s.accounts[0] };
      });
      // Short passes and undo: a fresh board reads them as it starts.
      await first.page.evaluate((sys) => (window as any).settingsStore.updateSettings({ system: { ...sys, syncInterval: 2000, undoMS: 500 } }), system);
      await first.page.close();
      const p = await open(real.pageUrl("emails"));
      try {
        const threads = inboxThreads(p.page);
        const gone = threads.filter({ hasText: `Notes attached (${token})` });
        await gone.first().waitFor({ timeout: 60_000 });
        // Any save of the account makes its object anew in the back end.
        await p.page.evaluate(
          (a) => (window as any).settingsStore.updateSettings({ accounts: [{ ...a, contacts: [...a.contacts, { name: "", email: "edited@example.org" }] }] }),
          account,
        );
        expungeFromInbox(dovecot.env, dovecot.env.DOVECOT_USER, `Notes attached (${token})`);
        await expect.poll(() => gone.count(), { timeout: 20_000 }).toBe(0);

        // A message the program moves after the edit opens, and is quoted, from its new folder.
        const moved = threads.filter({ hasText: newest }).first();
        const box = (await moved.boundingBox())!;
        for (let i = 0; i < 3; i++) await p.page.mouse.move(box.x + 40 + i * 10, box.y + 30);
        await moved.locator(".email-archive-button").click();
        await expect.poll(() => threads.filter({ hasText: newest }).count(), { timeout: 30_000 }).toBe(0);
        await p.page.evaluate(() => (window as any).settingsStore.addColumn("archive"));
        const archived = p.page.locator('.column[data-folder="archive"] .email', { hasText: newest }).first();
        await archived.waitFor({ timeout: 60_000 });
        await openThread(p.page, archived);
        await expect.poll(() => readableText(p.page), { timeout: 30_000 }).toContain("Numbers for the quarter.");
        await shot(p.page, "dovecot-edited-account-moved");
        const { reply, quote } = await replyTo(p.page, "archive");
        expect(quote).toContain("Numbers for the quarter.");
        expect(reply.errors).toEqual([]);
        await reply.page.close();
        // The board stayed in step: the rest of the Inbox shows, and no request failed.
        await p.page.keyboard.press("Escape");
        await expect.poll(() => threads.count(), { timeout: 30_000 }).toBeGreaterThan(0);
        await shot(p.page, "dovecot-edited-account-after");
        expect(await p.page.evaluate(() => (window as any).requestStore.props.requestErrors)).toEqual([]);
      } finally {
        await p.page.evaluate(() => {
          const s = (window as any).settingsStore;
          return s.removeColumn(s.getCurrentColumns().indexOf("archive"));
        });
        await p.page.evaluate(({ sys, a }) => (window as any).settingsStore.updateSettings({ system: sys, accounts: [a] }), { sys: system, a: account });
      }
      expect(p.errors).toEqual([]);
    }, SETUP_MS);

    /**
     * A program of its own on the Dovecot account (its IMAP server at
     * `imapPort`), as it sends a message to `rcpt`: for a test that quits it
     * while the send waits. The call ends with the program.
     */
    async function sendFromAProgramToQuit(imapPort: number, subject: string, rcpt: string, text: string) {
      const quitting = new App({ MORVANE_DEBUG_FAKE_IMAP: "" });
      await quitting.start();
      try {
        const p = await open(quitting.pageUrl("emails"));
        await p.page.locator(MAIN_VIEW).waitFor();
        await addAccountOnWelcome(p.page, {
          name: "Dovecot",
          imap: { username: dovecot.env.DOVECOT_USER, password: dovecot.env.DOVECOT_PASSWORD, host: "127.0.0.1", port: imapPort, ssl: false },
          smtp: { username: smtp.env.SMTP_USER, password: smtp.env.SMTP_PASSWORD, host: "127.0.0.1", port: Number(smtp.env.SMTP_PORT), ssl: false, startTls: false },
        });
        const sending = callBridge(p.page, methodId("EmailsService.SendEmail"), [
          "Dovecot",
          { subject, text, html: "", to: [{ name: "", email: rcpt }], cc: [], from: { name: "", email: smtp.env.SMTP_USER }, attachments: [] },
        ]).catch(() => undefined);
        return { quitting, sending };
      } catch (e) {
        await quitting.stop();
        throw e;
      }
    }

    it("a send still waiting for the reply to its RCPT when the program quits leaves no copy in Sent", async () => {
      const subject = `Never sent (${token})`;
      // The test server never answers the RCPT of a "hold-rcpt" address.
      const rcpt = `hold-rcpt-${token}@example.org`;
      const { quitting, sending } = await sendFromAProgramToQuit(Number(dovecot.env.DOVECOT_IMAP_PORT), subject, rcpt, "Held at RCPT.");
      try {
        const held = join(smtp.env.SMTP_MAILDIR, "held");
        await expect.poll(() => existsSync(held) && readFileSync(held, "utf8").includes(rcpt), { timeout: 60_000 }).toBe(true);
        // The copy is saved before the message goes out.
        expect(subjectsIn(dovecot.env, dovecot.env.DOVECOT_USER, "Sent")).toContain(subject);
        await quitting.quit();
        await sending;
        expect(quitting.err).not.toContain("the sent copy of an unsent message");
        expect(subjectsIn(dovecot.env, dovecot.env.DOVECOT_USER, "Sent")).not.toContain(subject);
      } finally {
        if (quitting.proc.exitCode === null) await quitting.stop();
      }
    }, SETUP_MS);

    it("a send still waiting for the reply to its Sent copy's APPEND when the program quits leaves no copy in Sent", async () => {
      // The server stores the copy; its reply is withheld.
      const proxy = new FaultProxy(Number(dovecot.env.DOVECOT_IMAP_PORT), ["to-client:hold:before:Append completed"]);
      await proxy.start();
      try {
        const subject = `Never submitted (${token})`;
        const rcpt = `append-held-${token}@example.org`;
        const { quitting, sending } = await sendFromAProgramToQuit(proxy.port, subject, rcpt, "Held at the Sent copy.");
        try {
          await expect.poll(() => subjectsIn(dovecot.env, dovecot.env.DOVECOT_USER, "Sent"), { timeout: 60_000 }).toContain(subject);
          await quitting.quit();
          await sending;
          expect(quitting.err).not.toContain("the sent copy of an unsent message");
          expect(subjectsIn(dovecot.env, dovecot.env.DOVECOT_USER, "Sent")).not.toContain(subject);
          // Nothing went out.
          const envelopes = readdirSync(smtp.env.SMTP_MAILDIR).filter((f) => f.endsWith(".json"));
          expect(envelopes.filter((f) => readFileSync(join(smtp.env.SMTP_MAILDIR, f), "utf8").includes(rcpt))).toEqual([]);
        } finally {
          if (quitting.proc.exitCode === null) await quitting.stop();
        }
      } finally {
        await proxy.stop();
      }
    }, SETUP_MS);
  });

  describe("with the start switches", () => {
    const settingsFirst = new App({ MORVANE_DEBUG_START_APP: "settings", MORVANE_DEBUG_NO_AUTOCLOSE: "1" });
    beforeAll(() => settingsFirst.start(), SETUP_MS);
    afterAll(() => settingsFirst.quit(), SETUP_MS);

    it("MORVANE_DEBUG_START_APP opens the settings route as the main window", async () => {
      expect(settingsFirst.url.searchParams.get("app")).toBe("settings");
      const p = await open(settingsFirst.url.toString());
      await p.page.locator('[data-view="settings"]').waitFor();
      expect(await p.page.locator(MAIN_VIEW).count()).toBe(0);
      await shot(p.page, "start-settings");
      expect(p.errors).toEqual([]);

      // A browser tab is no window of the program's: closing it quits
      // nothing, with or without MORVANE_DEBUG_NO_AUTOCLOSE; the terminal's
      // signal does (checked when the suite ends).
      await p.page.close();
      await new Promise((r) => setTimeout(r, 1000));
      expect(settingsFirst.proc.exitCode).toBeNull();
      expect(settingsFirst.err).not.toContain("Emails window closed");
    });
  });
});
