import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type ConsoleMessage, type Page } from "playwright-core";
import { MockBackend, type MockOptions } from "../src/mock/backend";
import { startServer, type PageServer } from "../server/server";

// Debian's Chromium driven by playwright-core (no browser is ever
// downloaded), against the built page and the mock back end served over the
// loopback HTTP transport. Every request that is not for the page's own
// origin is refused and recorded, so a test can assert that none was made.

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";
const DIST = fileURLToPath(new URL("../dist", import.meta.url));
// The screenshots' references need the same faces on every machine.
const FONTS = fileURLToPath(new URL("./fixtures/fonts.conf", import.meta.url));

export interface OpenedPage {
  page: Page;
  console: ConsoleMessage[];
  errors: Error[];
  /** Console lines as text, in order. */
  lines(): string[];
}

export class Harness {
  backend!: MockBackend;
  server!: PageServer;
  /** Addresses the page tried to reach outside its own origin. */
  readonly foreign: string[] = [];
  private context!: BrowserContext;
  private profile = "";
  private readonly pages: Page[] = [];

  /**
   * `interceptForeign` false leaves the page's requests alone: a bench
   * measures the page, and Playwright holds every intercepted request for a
   * round trip through this process, which also serves the mock's replies.
   * `foreign` then stays empty.
   */
  async start(options: MockOptions = {}, { interceptForeign = true } = {}): Promise<void> {
    this.backend = new MockBackend(options);
    this.server = await startServer({ root: DIST, backend: this.backend });
    this.profile = mkdtempSync(join(tmpdir(), "morvane-chromium-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: CHROMIUM,
      headless: true,
      env: { ...process.env, FONTCONFIG_FILE: FONTS },
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    if (!interceptForeign) return;
    await this.context.route("**/*", (route) => {
      const url = route.request().url();
      if (new URL(url).origin === this.server.origin) return route.continue();
      this.foreign.push(url);
      return route.abort("blockedbyclient");
    });
  }

  async stop(): Promise<void> {
    await this.context?.close();
    await this.server?.close();
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }

  /** Closes every page a test opened (their event streams end with them). */
  async closePages(): Promise<void> {
    for (const page of this.pages.splice(0)) await page.close();
  }

  /**
   * After a test: its pages closed and the back end's scripted behaviour
   * (failures, delays, the update offer, dialog answers) as at the start.
   * The settings and the mail stay as the test left them.
   */
  async reset(): Promise<void> {
    await this.closePages();
    this.backend.clearFailures();
    this.backend.latency.clear();
    this.backend.update = null;
    this.backend.environmentFails = false;
    this.backend.attachmentsToChoose = [];
  }

  /** The back end's calls of a method made from `start` on. */
  callsSince(method: string, start: number) {
    return this.backend.callsOf(method).filter((c) => c.at >= start);
  }

  /** Runs with the back end's settings patched, and puts them back after. */
  async withSettings<T>(patch: Record<string, unknown>, run: () => Promise<T>): Promise<T> {
    const saved = this.backend.settings;
    this.backend.settings = { ...saved, ...patch };
    try {
      return await run();
    } finally {
      this.backend.settings = saved;
    }
  }

  /** `prepare` runs on the new page before it loads (to add routes). */
  async open(query: Record<string, string>, url?: string, prepare?: (page: Page) => Promise<unknown>): Promise<OpenedPage> {
    const page = await this.context.newPage();
    this.pages.push(page);
    await prepare?.(page);
    const messages: ConsoleMessage[] = [];
    const errors: Error[] = [];
    page.on("console", (m) => messages.push(m));
    page.on("pageerror", (e) => errors.push(e));
    await page.goto(url ?? this.server.pageUrl({ arch: "amd64", os: "linux", ...query }));
    return { page, console: messages, errors, lines: () => messages.map((m) => m.text()) };
  }
}
