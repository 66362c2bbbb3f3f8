import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { Harness, type OpenedPage } from "./harness";

// The main window's board in Chromium against the mock's two accounts.

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.reset());

const GET = "EmailsService.GetAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";
const shot = (p: OpenedPage, name: string) => p.page.screenshot({ path: join(tmpdir(), `morvane-board-${name}.png`) });
const THREE = { columnGroups: { "": ["inbox", "sent", "Projects"] } };

async function openBoard(): Promise<OpenedPage> {
  const p = await h.open({ app: "emails" });
  await p.page.setViewportSize({ width: 1400, height: 900 });
  await p.page.locator(".column .email").first().waitFor();
  return p;
}

const columnNames = (p: OpenedPage) => p.page.locator(".column .column-name").allTextContents();
const savedColumns = () => (h.backend.settings.columnGroups as Record<string, string[]>)[h.backend.settings.currentColumnGroup as string];
const column = (p: OpenedPage, folder: string) => p.page.locator(`.column[data-folder="${folder}"]`);

describe("the board", () => {
  it("shows the columns with their threads, counts and layout", async () => {
    await h.withSettings(THREE, async () => {
      const p = await openBoard();
      expect(await columnNames(p)).toEqual(["Inbox", "Sent", "Projects"]);
      await expect.poll(() => column(p, "inbox").locator(".column-count").textContent()).toMatch(/^\d+ emails in 2 accounts$/);
      await shot(p, "three-columns");

      const box = (sel: string) => p.page.locator(sel).first().boundingBox();
      expect((await box(".sidebar"))!.width).toBe(175);
      const item = await p.page.locator(".column .email").first().evaluate((el) => {
        const s = getComputedStyle(el);
        return { height: el.getBoundingClientRect().height, left: s.marginLeft, right: s.marginRight, bottom: s.marginBottom };
      });
      expect(item).toEqual({ height: 132, left: "10px", right: "10px", bottom: "10px" });
      const row = (await box(".columns"))!.width;
      for (const c of await p.page.locator(".column").all()) expect((await c.boundingBox())!.width).toBeLessThanOrEqual(0.4 * row + 0.5);
      expect((await box(".search-bar"))!.height).toBe(0);

      // Behind its threads a column holds neither the empty text nor a spinner.
      expect(await column(p, "inbox").locator(".column-list").textContent()).not.toContain("This folder is empty.");
      expect(await p.page.locator(".column-list .column-empty").count()).toBe(0);

      // The excerpt is text: a tag in it shows as characters.
      expect(await p.page.locator(".email-excerpt img").count()).toBe(0);
      expect(p.errors).toEqual([]);
    });
  });

  it("shows one inbox column when no columns are saved, and an empty folder says so", async () => {
    const p = await openBoard();
    expect(await columnNames(p)).toEqual(["Inbox"]);
    await p.page.locator(".add-column").click();
    const input = p.page.getByPlaceholder("Column name...");
    await input.fill("junk");
    await input.press("Enter");
    await expect.poll(() => columnNames(p)).toEqual(["Inbox", "Junk"]);
    expect(savedColumns()).toEqual(["inbox", "junk"]);
    await expect.poll(() => h.callsSince(GET, 0).some((c) => c.args[1] === "junk")).toBe(true);
    const empty = column(p, "junk").locator(".column-empty", { hasText: "This folder is empty." });
    await empty.waitFor({ timeout: 15_000 });
    expect(await empty.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(153, 155, 156)");
    expect(await column(p, "junk").locator(".email").count()).toBe(0);
    await shot(p, "empty-column");
  });

  it("puts a sidebar folder in place of the first column and filters by account", async () => {
    await h.withSettings(THREE, async () => {
      const p = await openBoard();
      await p.page.locator(".sidebar-folders .sidebar-entry", { hasText: "Archive" }).click();
      await expect.poll(() => columnNames(p)).toEqual(["Archive", "Sent", "Projects"]);
      expect(await p.page.locator(".sidebar-folders .sidebar-entry.active").textContent()).toContain("Archive");

      const accountsOf = () => column(p, "sent").locator(".email-account").allTextContents();
      await expect.poll(async () => new Set((await accountsOf()).map((a) => a.trim())).size).toBe(2);
      await p.page.locator(".sidebar-accounts .sidebar-entry", { hasText: "Personal" }).click();
      await expect.poll(async () => [...new Set((await accountsOf()).map((a) => a.trim()))]).toEqual(["Personal"]);
      expect(h.backend.settings.currentAccount).toBe("Personal");
      await p.page.locator(".sidebar-accounts .sidebar-entry", { hasText: "All accounts" }).click();
      await expect.poll(async () => new Set((await accountsOf()).map((a) => a.trim())).size).toBe(2);
    });
  });

  it("shows exactly the saved columns, in their order, whatever names repeat; each header acts on its own column", async () => {
    await h.withSettings({ columnGroups: { "": ["inbox", "archive", "Nosuch", "sent"] } }, async () => {
      const p = await openBoard();
      const shown = () => p.page.locator(".columns > .column").evaluateAll((els) => els.map((el) => (el as HTMLElement).dataset.folder));
      const sidebar = (name: string) => p.page.locator(".sidebar-folders .sidebar-entry", { hasText: name }).first();
      // A sidebar click puts the folder in place of the first column, also
      // when it is a column already.
      const steps: Array<[string, string[]]> = [
        ["Archive", ["archive", "archive", "Nosuch", "sent"]],
        ["Inbox", ["inbox", "archive", "Nosuch", "sent"]],
        ["Archive", ["archive", "archive", "Nosuch", "sent"]],
        ["Sent", ["sent", "archive", "Nosuch", "sent"]],
        ["Archive", ["archive", "archive", "Nosuch", "sent"]],
      ];
      for (const [name, want] of steps) {
        await sidebar(name).click();
        await expect.poll(() => savedColumns(), { timeout: 10_000 }).toEqual(want);
        await expect.poll(shown, { timeout: 10_000 }).toEqual(want);
        // Every column renders its threads: the board lists each once.
        expect(await p.page.locator(".columns > .column").count()).toBe(want.length);
      }
      await shot(p, "repeated-columns");

      // The second Archive's buttons move and delete that column, not the first.
      const second = p.page.locator(".columns > .column").nth(1);
      await second.locator(".column-header").hover();
      await second.getByLabel("Move column right").click();
      await expect.poll(shown).toEqual(["archive", "Nosuch", "archive", "sent"]);
      const third = p.page.locator(".columns > .column").nth(2);
      await third.locator(".column-header").hover();
      await third.getByLabel("Delete column").click();
      await expect.poll(shown).toEqual(["archive", "Nosuch", "sent"]);
      expect(savedColumns()).toEqual(["archive", "Nosuch", "sent"]);
      expect(p.errors).toEqual([]);
    });
  });

  it("shows and hides the server folders, pins and unpins them", async () => {
    const p = await openBoard();
    const toggle = p.page.locator(".sidebar-toggle-folders");
    await toggle.waitFor();
    expect(await toggle.textContent()).toMatch(/Show 3 folders/);
    await toggle.click();
    expect(await toggle.textContent()).toMatch(/Hide 3 folders/);
    await p.page.getByLabel("Pin Receipts").click();
    await expect.poll(() => h.backend.settings.sidebarFolders).toEqual(["Receipts"]);
    await expect.poll(() => toggle.textContent()).toMatch(/Hide 2 folders/);
    await shot(p, "folders-open");
    await p.page.getByLabel("Unpin Receipts").click();
    await expect.poll(() => h.backend.settings.sidebarFolders).toEqual([]);
    await toggle.click();
    expect(await p.page.getByLabel("Pin Projects").count()).toBe(0);
  });

  it("syncs and loads from the header, refusing while busy, and moves and deletes columns", async () => {
    await h.withSettings(THREE, async () => {
      const p = await openBoard();
      const header = column(p, "sent").locator(".column-header");
      await header.hover();
      h.backend.setLatency(2000, SYNC);
      const start = Date.now();
      await header.getByLabel("Sync emails").click();
      await column(p, "sent").locator(".column-syncing").waitFor();
      await header.getByLabel("Sync emails").click();
      await expect.poll(() => p.lines()).toContain("Not syncing sent as we are already syncing!");
      await column(p, "sent").locator(".column-syncing").waitFor({ state: "detached" });
      expect(h.callsSince(SYNC, start).filter((c) => c.args[1] === "sent")).toHaveLength(2); // one per account

      h.backend.setLatency(2000, GET);
      await header.getByLabel("Load older emails").click();
      await column(p, "sent").locator(".column-loading").waitFor();
      await header.getByLabel("Load older emails").click();
      await expect.poll(() => p.lines()).toContain("Not syncing sent as we are already loading!");
      await column(p, "sent").locator(".column-loading").waitFor({ state: "detached" });
      expect(h.callsSince(GET, start).filter((c) => c.args[1] === "sent")).toHaveLength(2);

      expect(await column(p, "inbox").getByLabel("Move column left").count()).toBe(0);
      expect(await column(p, "Projects").getByLabel("Move column right").count()).toBe(0);
      await header.getByLabel("Move column left").click();
      await expect.poll(() => columnNames(p)).toEqual(["Sent", "Inbox", "Projects"]);
      await column(p, "Projects").locator(".column-header").hover();
      await column(p, "Projects").getByLabel("Delete column").click();
      await expect.poll(() => columnNames(p)).toEqual(["Sent", "Inbox"]);
      expect(savedColumns()).toEqual(["sent", "inbox"]);
    });
  });

  it("saves, shows, closes and deletes a workflow view", async () => {
    await h.withSettings(THREE, async () => {
      const p = await openBoard();
      await p.page.locator(".save-group").click();
      const input = p.page.getByPlaceholder("Workflow name...");
      await input.fill("Review");
      await input.press("Enter");
      await expect.poll(() => h.backend.settings.currentColumnGroup).toBe("Review");
      expect(await input.count()).toBe(0);
      // A named group is current: no saving of another until it is closed.
      expect(await p.page.locator(".save-group").count()).toBe(0);
      const entry = p.page.locator(".column-group.current .column-control.active");
      expect(await entry.textContent()).toBe("R");
      // The entry took the save control's place under the pointer: leave and come back.
      await p.page.mouse.move(0, 0);
      await entry.hover();
      await p.page.getByRole("tooltip").filter({ hasText: "Close workflow view: Review" }).waitFor();

      await entry.click();
      await expect.poll(() => h.backend.settings.currentColumnGroup).toBe("");
      await expect.poll(() => columnNames(p)).toEqual(["Inbox"]);
      const other = p.page.locator(".column-group:not(.current) .column-control");
      await p.page.mouse.move(0, 0);
      await other.hover();
      await p.page.getByRole("tooltip").filter({ hasText: "Show workflow view: Review" }).waitFor();
      await other.click();
      await expect.poll(() => columnNames(p)).toEqual(["Inbox", "Sent", "Projects"]);

      await p.page.locator(".column-group.current").hover();
      const del = p.page.locator(".column-group-delete .column-control");
      await del.click();
      await expect.poll(() => Object.keys(h.backend.settings.columnGroups as object)).toEqual([""]);
      expect(h.backend.settings.currentColumnGroup).toBe("");
      // The usage event goes out after the save, so it may trail it.
      const events = () => h.backend.callsOf("AppService.TrackAnalytics").map((c) => c.args[0]);
      await expect.poll(() => events().includes("DeleteColumnGroup")).toBe(true);
      for (const e of ["SaveColumnGroup", "CloseColumnGroup", "ShowColumnGroup", "DeleteColumnGroup"]) expect(events()).toContain(e);
    });
  });

  it("offers an update: restart after it succeeds, the installer's download after it fails", async () => {
    const link = "https://dl.example/v3/Morvane.exe";
    h.backend.update = { version: 3, os: "linux", arch: "amd64", link, sha256sum: "" };
    let p = await openBoard();
    await p.page.getByText("Update Morvane").click();
    await p.page.getByText("Restart to update").click();
    await expect.poll(() => h.backend.callsOf("AppService.RestartApp").length).toBe(1);
    await h.closePages();

    h.backend.fail("AppService.DoUpdate", { message: "disk full" });
    h.backend.setLatency(500, "AppService.DoUpdate");
    p = await openBoard();
    await p.page.getByText("Update Morvane").click();
    await p.page.getByText("Updating").waitFor();
    await p.page.getByText("Auto-update failed, click to download update").click();
    await expect.poll(() => h.backend.callsOf("AppService.OpenLink").map((c) => c.args[0])).toContain(
      "https://dl.example/v3/Morvane-installer.exe",
    );
    await shot(p, "update-failed");
  });

  it("pages every account when a column is scrolled to its last fifth", async () => {
    const p = await openBoard();
    await expect.poll(() => column(p, "inbox").locator(".email").count()).toBeGreaterThan(20);
    const start = Date.now();
    await column(p, "inbox")
      .locator(".column-list")
      .evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await expect
      .poll(() => h.callsSince(GET, start).filter((c) => c.args[1] === "inbox" && !(c.args[2] as { reset: boolean }).reset).map((c) => c.args[0]).sort(), {
        timeout: 5000,
      })
      .toEqual(["Personal", "Work"]);
  });

  it("shows every error badge and its whole panel above the columns and an open thread", async () => {
    const p = await openBoard();
    await p.page.evaluate(() => {
      const failure = (message: string, cause: Record<string, unknown>) => Object.assign(new Error(message), { cause: { error: message, ...cause } });
      const requests = (window as any).requestStore;
      requests.addError(
        "Failed to sync folder emails",
        failure('the server refused the password for account "Work"; enter the new one under Settings, Accounts, Edit', {
          accountName: "Work",
          folderName: "inbox",
          credentialsRefused: true,
        }),
      );
      requests.addError("JS error", new Error("a fault of the page"));
      for (let i = 0; i < 12; i++) requests.addError("Failed to sync folder emails", failure("failed imap dial: connection refused", { isNetwork: true, accountName: "Personal" }));
    });
    const badges = ["refused-errors", "request-errors", "network-errors"].map((kind) => p.page.locator(`.header-error.${kind}`));
    // Points of a 5 by 5 grid over the element (within the window) that
    // another element covers: where it cannot be read or hovered.
    const covered = (target: Locator) =>
      target.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const bottom = Math.min(r.bottom, window.innerHeight) - 1;
        const hidden: string[] = [];
        for (let i = 0; i < 5; i++) {
          for (let j = 0; j < 5; j++) {
            const x = r.left + 1 + ((r.width - 2) * i) / 4;
            const y = r.top + 1 + ((bottom - r.top - 1) * j) / 4;
            if (!el.contains(document.elementFromPoint(x, y))) hidden.push(`${Math.round(x)},${Math.round(y)}`);
          }
        }
        return hidden;
      });
    const checkAll = async () => {
      for (const badge of badges) {
        await p.page.mouse.move(700, 600);
        expect(await covered(badge.locator("> a"))).toEqual([]);
        await badge.locator("> a").hover();
        const panel = badge.locator(".header-error-panel");
        await panel.waitFor();
        expect(await covered(panel)).toEqual([]);
      }
    };
    await checkAll();
    await shot(p, "error-panel");

    // An open thread keeps them in sight, and a click on one reaches it.
    await p.page.mouse.move(700, 600);
    await column(p, "inbox").locator(".email").first().click();
    await p.page.locator(".thread-panel .message").first().waitFor();
    await checkAll();
    await shot(p, "error-panel-open-thread");
    await badges[2].locator("> a").click();
    await expect.poll(() => badges[2].count()).toBe(0);
    expect(await p.page.locator(".thread-panel").count()).toBe(1);
    await badges[0].locator("> a").click();
    await expect.poll(() => badges[0].count()).toBe(0);
    // The update test before this one restarted too: count only this click's.
    const clicked = Date.now();
    await badges[1].locator("> a").click();
    await expect.poll(() => h.callsSince("AppService.RestartApp", clicked).length).toBe(1);
  });

  it("opens the search bar from the sidebar", async () => {
    const p = await openBoard();
    await p.page.getByLabel("Search", { exact: true }).click();
    await expect.poll(async () => (await p.page.locator(".search-bar").boundingBox())!.height).toBe(53);
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Search...");
    expect(await column(p, "inbox").locator(".column-name").textContent()).toBe("Inbox Search");
  });

  it("while searching, a column whose first page never came says when its search has found nothing", async () => {
    const p = await openBoard();
    // The new column's first page does not come while the search is open.
    h.backend.setLatency(60_000, GET);
    await p.page.locator(".add-column").click();
    await p.page.getByPlaceholder("Column name...").fill("later");
    await p.page.getByPlaceholder("Column name...").press("Enter");
    await expect.poll(() => h.callsSince(GET, 0).some((c) => c.args[1] === "later")).toBe(true);
    const later = column(p, "later").locator(".column-list");
    expect(await later.locator('[aria-label="loading"]').count()).toBe(1);

    await p.page.getByLabel("Search", { exact: true }).click();
    await p.page.getByPlaceholder("Search...").fill("no such words anywhere");
    await later.locator(".column-empty", { hasText: "This folder is empty." }).waitFor({ timeout: 15_000 });
    expect(await later.locator('[aria-label="loading"]').count()).toBe(0);
    expect(await column(p, "later").locator(".column-header .column-loading").count()).toBe(0);
    expect(p.errors).toEqual([]);
  });
});
