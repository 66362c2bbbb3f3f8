import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Harness } from "./harness";

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.reset());

const GET = "EmailsService.GetAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";

describe("main window loading in the page", () => {
  it("checks for updates, preloads the sync folders one at a time with their running pages shown, then lists the folders", async () => {
    const start = Date.now();
    h.backend.setLatency(1500, GET);
    const p = await h.open({ app: "emails" });
    await p.page.locator('[data-view="emails"]').waitFor();
    await p.page.locator(".status-toggle").click();
    await p.page.getByText("Paginate Work/sent").waitFor();
    await p.page.getByText("Paginate Personal/sent").waitFor();
    expect(await p.page.getByText("Paginate Work/drafts").count()).toBe(0);
    await p.page.screenshot({ path: join(tmpdir(), "morvane-loading-preload.png") });

    await p.page.getByText("Paginate Work/drafts").waitFor();
    expect(h.callsSince("AppService.CheckUpdate", start)).toHaveLength(1);
    expect(h.callsSince("AppService.TrackAnalytics", start).map((c) => c.args[0])).toContain("EmailsAppMounted");
    expect(h.callsSince("EmailsService.GetAccountFolderNames", start).map((c) => c.args[0]).sort()).toEqual(["Personal", "Work"]);
    // The board's inbox column pages its own folder; the preloading is the rest.
    expect(h.callsSince(GET, start).filter((c) => c.args[1] !== "inbox").map((c) => [c.args[1], (c.args[2] as { reset: boolean }).reset])).toEqual([
      ["sent", true],
      ["sent", true],
      ["drafts", true],
      ["drafts", true],
    ]);
    expect(await p.page.evaluate(() => (window as any).keyboard.disabled)).toBe(false);
    expect(p.errors).toEqual([]);
  });

  it("runs the sync pass at the sync interval over the inbox, the columns and the extra folders", async () => {
    const saved = h.backend.settings;
    h.backend.settings = { ...saved, system: { ...(saved.system as object), syncInterval: 2500 }, columnGroups: { "": ["inbox", "Projects"] } };
    try {
      const start = Date.now();
      const p = await h.open({ app: "emails" });
      await p.page.locator('[data-view="emails"]').waitFor();
      const scheduled = () => p.lines().filter((l) => /^\[EmailsApp\] Scheduled next new emails sync for \d+ms$/.test(l)).length;
      await expect.poll(scheduled, { timeout: 15000 }).toBeGreaterThanOrEqual(1);
      const work = h.callsSince(SYNC, start).filter((c) => c.args[0] === "Work").map((c) => c.args[1]);
      // Preloading and the columns' first pages each sync their folder once; the pass then runs in its order.
      const order = ["inbox", "Projects", "sent", "drafts", "archive", "trash"];
      const runs = work.map((_, i) => work.slice(i, i + order.length).join());
      expect(runs).toContain(order.join());
      expect(p.lines()).toContain("[EmailsApp] New emails sync for current folders: inbox, Projects, sent, drafts, archive, trash");
      expect(p.errors).toEqual([]);
    } finally {
      h.backend.settings = saved;
    }
  });
});
