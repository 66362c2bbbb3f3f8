import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { defaultSystemSettings } from "../src/mock/backend";
import { Harness, type OpenedPage } from "./harness";

// Thread actions on the board in Chromium against the mock back end: drag
// and drop, the move chooser, keys, and pending moves when the page goes.

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.reset());

const MOVE = "EmailsService.MoveAccountFolderEmails";
const COPY = "EmailsService.CopyAccountFolderEmails";
const FLAG = "EmailsService.FlagAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";
const shot = (p: OpenedPage, name: string) => p.page.screenshot({ path: join(tmpdir(), `morvane-actions-${name}.png`) });

/** Runs with the back end's settings patched (columns, undo delay, account options), and puts them back after. */
async function withBoard<T>(options: { columns: string[]; undoMS: number; copyFromInbox?: boolean }, run: () => Promise<T>): Promise<T> {
  const accounts = (h.backend.settings.accounts as Array<Record<string, unknown>>).map((a) => ({
    ...a,
    settings: { ...(a.settings as Record<string, unknown>), copyFromInbox: Boolean(options.copyFromInbox) },
  }));
  const patch = { accounts, columnGroups: { "": options.columns }, system: { ...defaultSystemSettings(), undoMS: options.undoMS } };
  return h.withSettings(patch, run);
}

async function openBoard(): Promise<OpenedPage> {
  const p = await h.open({ app: "emails" });
  await p.page.setViewportSize({ width: 1400, height: 900 });
  await p.page.locator(".column .email").first().waitFor();
  // The preloading of the other folders has settled.
  await p.page.waitForTimeout(1500);
  return p;
}

const column = (p: OpenedPage, folder: string) => p.page.locator(`.columns > .column[data-folder="${folder}"]`);
const items = (p: OpenedPage, folder: string) => column(p, folder).locator(".email");

/** Selects an item as the pointer does: from its second mouse move. */
async function select(p: OpenedPage, item: Locator) {
  const box = (await item.boundingBox())!;
  await p.page.mouse.move(box.x + 40, box.y + 30);
  await p.page.mouse.move(box.x + 50, box.y + 35);
  await p.page.mouse.move(box.x + 60, box.y + 40);
  await expect.poll(() => item.getAttribute("class")).toContain("hover");
}

/** The thread's UID and account as the mock knows them, from the item's hash ("<account>-<Message-ID>"). */
async function threadOfItem(item: Locator) {
  const hash = (await item.getAttribute("data-hash"))!;
  return { hash, account: hash.slice(0, hash.indexOf("-")) };
}

describe("drag and drop", () => {
  it("a drag onto the archive column moves the thread after the undo delay; the incoming copy is locked and leaves after the sync", async () => {
    await withBoard({ columns: ["inbox", "archive"], undoMS: 1500 }, async () => {
      const p = await openBoard();
      const item = items(p, "inbox").first();
      const { hash } = await threadOfItem(item);
      const start = Date.now();

      // Hover shows the target's class while the thread is over it.
      await item.hover();
      await p.page.mouse.down();
      const target = (await column(p, "archive").boundingBox())!;
      await p.page.mouse.move(target.x + 100, target.y + 300, { steps: 5 });
      await p.page.mouse.move(target.x + 110, target.y + 310, { steps: 2 });
      await expect.poll(() => column(p, "archive").getAttribute("class")).toContain("hover");
      await shot(p, "drag-hover");
      await p.page.mouse.up();

      const incoming = column(p, "archive").locator(`.email[data-hash="incoming-${hash}"]`);
      await incoming.waitFor();
      expect(await incoming.getAttribute("class")).toContain("incoming");
      // Locked: the pointer does not select it.
      const box = (await incoming.boundingBox())!;
      for (let i = 0; i < 3; i++) await p.page.mouse.move(box.x + 40 + i * 10, box.y + 30);
      expect(await incoming.getAttribute("class")).not.toContain("hover");
      expect(await column(p, "archive").getAttribute("class")).not.toContain("hover");
      expect(h.callsSince(MOVE, start)).toEqual([]);

      await expect.poll(() => h.callsSince(MOVE, start).length, { timeout: 10000 }).toBe(1);
      const [call] = h.callsSince(MOVE, start);
      expect(call.args.slice(1, 3)).toEqual(["inbox", "archive"]);
      // The incoming copy leaves after the sync; the moved thread shows in the archive, and not in the inbox.
      await expect.poll(() => incoming.count(), { timeout: 10000 }).toBe(0);
      await expect.poll(() => column(p, "inbox").locator(`.email[data-hash="${hash}"]`).count(), { timeout: 10000 }).toBe(0);
      expect(h.callsSince(SYNC, start).map((c) => c.args[1])).toEqual(expect.arrayContaining(["inbox", "archive"]));
      expect(p.errors).toEqual([]);
    });
  });

  it("with copyFromInbox the inbox keeps the thread, and drops on its own column or sidebar folder are refused", async () => {
    await withBoard({ columns: ["inbox", "archive"], undoMS: 800, copyFromInbox: true }, async () => {
      const p = await openBoard();
      const start = Date.now();
      const item = items(p, "inbox").nth(1);
      const { hash } = await threadOfItem(item);

      await item.dragTo(items(p, "inbox").nth(4));
      await item.dragTo(p.page.locator('.sidebar-entry[data-folder="inbox"]'));
      await p.page.waitForTimeout(1500);
      expect(await p.page.locator(".email.incoming").count()).toBe(0);
      expect([...h.callsSince(MOVE, start), ...h.callsSince(COPY, start)]).toEqual([]);

      await item.dragTo(p.page.locator('.sidebar-entry[data-folder="archive"]'));
      await expect.poll(() => h.callsSince(COPY, start).length, { timeout: 10000 }).toBe(1);
      expect(h.callsSince(COPY, start)[0].args.slice(1, 3)).toEqual(["inbox", "archive"]);
      expect(h.callsSince(MOVE, start)).toEqual([]);
      await expect.poll(() => column(p, "archive").locator(`.email[data-hash="${hash}"]`).count(), { timeout: 10000 }).toBe(1);
      // The copied thread is free again in the inbox.
      await expect.poll(() => column(p, "inbox").locator(`.email[data-hash="${hash}"]`).getAttribute("class"), { timeout: 10000 }).not.toContain(
        "archiving",
      );
    });
  });
});

describe("move chooser and keys", () => {
  it("m opens the chooser and a choice moves the thread", async () => {
    await withBoard({ columns: ["inbox"], undoMS: 800 }, async () => {
      const p = await openBoard();
      await p.page.waitForFunction(() => (window as unknown as { filterStore: { props: { folderNames: string[] } } }).filterStore.props.folderNames.length > 0);
      const item = items(p, "inbox").first();
      const { hash } = await threadOfItem(item);
      await select(p, item);
      await shot(p, "buttons");
      const start = Date.now();
      await p.page.keyboard.press("m");
      const box = p.page.locator(".control-input-box");
      await box.waitFor();
      expect(await box.locator(".control-input-header").textContent()).toMatch(/^Move .+\.\.\.$/);
      expect(await box.locator(".control-input-header b").count()).toBe(1);
      await shot(p, "chooser");
      await p.page.keyboard.type("Proj");
      await p.page.keyboard.press("Enter");
      await expect.poll(() => box.count()).toBe(0);
      await expect.poll(() => h.callsSince(MOVE, start).length, { timeout: 10000 }).toBe(1);
      expect(h.callsSince(MOVE, start)[0].args.slice(1, 3)).toEqual(["inbox", "Projects"]);
      await expect.poll(() => column(p, "inbox").locator(`.email[data-hash="${hash}"]`).count(), { timeout: 10000 }).toBe(0);

      // Escape closes the chooser without a move; the keys work again after it.
      await select(p, items(p, "inbox").first());
      await p.page.keyboard.press("m");
      await box.waitFor();
      await p.page.keyboard.press("Escape");
      await expect.poll(() => box.count()).toBe(0);
      await p.page.waitForTimeout(1200);
      expect(h.callsSince(MOVE, start)).toHaveLength(1);
      await p.page.keyboard.press("Enter");
      await expect.poll(() => p.page.evaluate(() => (window as unknown as { requestStore: { props: { pendingRequests: unknown[] } } }).requestStore.props.pendingRequests.length)).toBe(1);
    });
  });

  it("star on a thread that is still starring does nothing", async () => {
    await withBoard({ columns: ["inbox"], undoMS: 800 }, async () => {
      const p = await openBoard();
      h.backend.setLatency(1500, FLAG);
      const start = Date.now();
      const item = items(p, "inbox").first();
      await select(p, item);
      const star = item.locator(".email-star-button");
      await star.click();
      await expect.poll(() => item.locator(".fa-cog.fa-spin").count()).toBe(1);
      await p.page.keyboard.press("s");
      await star.click();
      await expect.poll(() => item.locator(".fa-spin").count(), { timeout: 10000 }).toBe(0);
      expect(h.callsSince(FLAG, start)).toHaveLength(1);
      expect(await item.locator(".email-star-button .fa-star").count()).toBe(1);
    });
  });

  it("arrows move the selection down the column and scroll it into view", async () => {
    await withBoard({ columns: ["inbox"], undoMS: 800 }, async () => {
      const p = await openBoard();
      await select(p, items(p, "inbox").first());
      for (let i = 0; i < 8; i++) await p.page.keyboard.press("ArrowDown");
      const selected = column(p, "inbox").locator(".email.hover");
      expect(await selected.count()).toBe(1);
      expect(await selected.getAttribute("data-hash")).toBe(await items(p, "inbox").nth(8).getAttribute("data-hash"));
      await expect
        .poll(async () => {
          const b = (await selected.boundingBox())!;
          return b.y >= 0 && b.y + b.height <= 900;
        })
        .toBe(true);
    });
  });

  it("hovering items does not re-render their column", async () => {
    await withBoard({ columns: ["inbox"], undoMS: 800 }, async () => {
      const p = await openBoard();
      const renders = () => p.page.evaluate(() => (window as unknown as { morvaneRenderCounts: () => Record<string, number> }).morvaneRenderCounts()["column:inbox"]);
      // The column mounts its threads in steps after its first render, later
      // on a loaded machine: count from when the count stops moving.
      let before = await renders();
      await expect
        .poll(async () => {
          const now = await renders();
          const settled = now === before;
          before = now;
          return settled;
        }, { interval: 300 })
        .toBe(true);
      expect(before).toBeGreaterThan(0);
      for (let i = 0; i < 4; i++) await select(p, items(p, "inbox").nth(i));
      await p.page.keyboard.press("ArrowDown");
      await p.page.keyboard.press("ArrowUp");
      expect(await renders()).toBe(before);
    });
  });
});

describe("closing the page", () => {
  it("sends a move still within its undo delay", async () => {
    await withBoard({ columns: ["inbox"], undoMS: 10000 }, async () => {
      const p = await openBoard();
      const item = items(p, "inbox").first();
      await select(p, item);
      const start = Date.now();
      await p.page.keyboard.press("Enter");
      await expect.poll(() => column(p, "inbox").locator(".email.hover").count()).toBe(1);
      await p.page.close();
      await expect.poll(() => h.callsSince(MOVE, start).length, { timeout: 10000 }).toBe(1);
      expect(h.callsSince(MOVE, start)[0].args.slice(1, 3)).toEqual(["inbox", "archive"]);
    });
  });
});
