import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import methodIds from "../src/bridge/method-ids.json";

// The real program in fake-mail mode behind its loopback HTTP shell, driven
// by Debian's Chromium: the one end-to-end suite of the whole system.

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const BINARY = process.env.MORVANE_BINARY ?? fileURLToPath(new URL("../../build/test/main/morvane", import.meta.url));
const SYSTEM_PSL = "/usr/share/publicsuffix/public_suffix_list.dat";

// A fresh profile has no account: the main window shows the welcome screen.
const MAIN_VIEW = '[data-view="welcome"]';

const methodId = (name: string) => methodIds.find((m) => m.name === `morvane/internal/services.${name}`)!.id;

class App {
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
        ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => resolve(code)));
    this.proc.stderr!.on("data", (d: Buffer) => (this.err += d.toString()));
    this.url = await new Promise<URL>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no window announced:\n${this.out}\n${this.err}`)), 20000);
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
}

const app = new App();
let context: BrowserContext;
let profile = "";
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

const call = (page: Page, id: number, args: unknown[]) =>
  page.evaluate(
    async ([id, args]) => {
      const token = new URLSearchParams(location.hash.slice(1)).get("token")!;
      const res = await fetch("/bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Morvane-Token": token },
        body: JSON.stringify({ id, args }),
      });
      return res.json();
    },
    [id, args] as const,
  );

// Skipped only when no program was built and none was named.
describe.skipIf(!process.env.MORVANE_BINARY && !existsSync(BINARY))("the program in a browser", () => {
  beforeAll(async () => {
    await app.start();
    profile = mkdtempSync(join(tmpdir(), "morvane-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (new URL(url).origin === app.url.origin) return route.continue();
      foreign.push(url);
      return route.abort("blockedbyclient");
    });
  });

  afterAll(async () => {
    await context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
    if (app.proc) {
      const code = await app.stop();
      expect(code).toBe(0);
      const last = app.err.trim().split("\n").pop()!;
      expect(JSON.parse(last).message).toBe("Closed caches");
    }
  });

  it("boots the page from the program with its version and settings", async () => {
    const p = await open(app.url.toString());
    await p.page.locator(MAIN_VIEW).waitFor();
    expect(await p.page.locator("#no-app").count()).toBe(0);
    expect(await p.page.evaluate(() => (window as any).systemStore.props.currentVersion)).toMatch(/^2\.\d{12}$/);
    expect(await p.page.evaluate(() => (window as any).settingsStore.props.system.undoMS)).toBe(10000);
    expect(p.lines).toEqual(expect.arrayContaining(["Booting app", "Settings loaded, bootstrapping app to DOM..."]));
    expect(p.errors).toEqual([]);
    expect(p.lines.filter((l) => /Content Security Policy|Refused to/.test(l))).toEqual([]);
    await p.page.screenshot({ path: join(tmpdir(), "morvane-app-emails.png") });
    await p.page.close();
  });

  it("answers real bridge calls with records and refuses what does not fit", async () => {
    const p = await open(app.pageUrl("emails"));
    await p.page.locator(MAIN_VIEW).waitFor();
    const stats = await call(p.page, methodId("AppService.GetCacheStats"), []);
    expect(Object.keys(stats.result)).toEqual(expect.arrayContaining(["PageSize", "PageCount", "SchemaVersion"]));
    expect(await call(p.page, methodId("AppService.GetCurrentVersion"), [])).toEqual({ result: expect.stringMatching(/^2\.\d{12}$/) });
    expect(await call(p.page, methodId("SettingsService.GetSettings"), [1])).toEqual({
      error: { message: "SettingsService.GetSettings expects 0 arguments, got 1", kind: "TypeError" },
    });
    expect(await call(p.page, 1, [])).toEqual({ error: { message: "unknown method: 1", kind: "TypeError" } });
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
});
