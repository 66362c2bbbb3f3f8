import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../../mock/backend";
import { Settings } from "../../models/types";
import { folderCalls, holdCalls, makeLoadingKit, releaseWhere, type LoadingKit } from "../../testing/loading";
import { connectMock } from "../../testing/page";

const GET = "EmailsService.GetAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";

let backend: MockBackend;
let kit: LoadingKit;
beforeEach(() => {
  vi.useFakeTimers();
  backend = connectMock();
});
afterEach(() => {
  kit?.controller.stop();
  vi.useRealTimers();
});

function withSettings(change: (s: Record<string, unknown>) => void = () => {}) {
  const settings = JSON.parse(JSON.stringify(backend.settings)) as Record<string, unknown>;
  change(settings);
  kit = makeLoadingKit(backend, settings);
  return kit;
}

const syncedFolders = () => backend.callsOf(SYNC).filter((c) => c.args[0] === "Work").map((c) => c.args[1]);
const logged = (log: { mock: { calls: unknown[][] } }, prefix: string) =>
  log.mock.calls.map((c) => String(c[0])).filter((l) => l.startsWith(prefix));

describe("mount", () => {
  it("enables the keys, checks for updates, preloads the sync folders one at a time, lists folders and starts the first pass", async () => {
    withSettings();
    kit.controller.start();
    expect(kit.keyboard.disabled).toBe(false);
    expect(kit.trackEvent).toHaveBeenCalledWith("EmailsAppMounted");
    await vi.advanceTimersByTimeAsync(999);
    expect(backend.callsOf("AppService.CheckUpdate")).toHaveLength(1);
    expect(backend.callsOf(GET)).toHaveLength(0);

    const held = holdCalls(backend, [GET]);
    await vi.advanceTimersByTimeAsync(1);
    // The first preloaded folder waits for its pages; the next is not started.
    expect(held.map((c) => c.args.slice(0, 2))).toEqual([["Work", "sent"], ["Personal", "sent"]]);
    releaseWhere(held, () => true);
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(0);
      releaseWhere(held, () => true);
    }
    expect(new Set(backend.callsOf(GET).map((c) => c.args[1]))).toEqual(new Set(["sent", "drafts", "archive", "trash"]));
    expect(kit.columns.columnFolderNames()).toEqual(["sent", "drafts", "archive", "trash"]);
    const order = folderCalls(backend, GET, SYNC).filter((c) => c.includes("Work/"));
    expect(order).toEqual(
      ["sent", "drafts", "archive", "trash"].flatMap((f) => [`GetAccountFolderEmails Work/${f}`, `SyncAccountFolderEmails Work/${f}`]),
    );

    expect(backend.callsOf("EmailsService.GetAccountFolderNames")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.callsOf("EmailsService.GetAccountFolderNames").map((c) => c.args[0])).toEqual(["Work", "Personal"]);

    backend.calls.length = 0;
    await vi.advanceTimersByTimeAsync(30000 - 2001);
    expect(backend.callsOf(SYNC)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(syncedFolders()).toEqual(["inbox", "sent", "drafts", "archive", "trash"]);
  });

  it("leaves the keys off without an account and checks for updates every 24 hours until stopped", async () => {
    withSettings((s) => {
      s.accounts = [];
      (s.system as Record<string, unknown>).syncInterval = 200_000_000;
    });
    kit.controller.start();
    expect(kit.keyboard.disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(86_400_000);
    expect(backend.callsOf("AppService.CheckUpdate")).toHaveLength(2);
    kit.controller.stop();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(200_000_000);
    expect(backend.callsOf("AppService.CheckUpdate")).toHaveLength(2);
    expect(backend.callsOf(SYNC)).toHaveLength(0);
  });

  it("waits the default interval for a pass when the settings hold no sync interval", async () => {
    withSettings((s) => ((s.system as Record<string, unknown>).syncInterval = 0));
    kit.controller.start();
    await vi.advanceTimersByTimeAsync(29999);
    const before = backend.callsOf(SYNC).length;
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.callsOf(SYNC).length - before).toBe(10);
  });

  it("synchronises and pages a first account added after mount without a restart", async () => {
    const accounts = backend.settings.accounts;
    withSettings((s) => (s.accounts = []));
    kit.controller.start();
    await vi.advanceTimersByTimeAsync(30000);
    expect(backend.callsOf(SYNC)).toHaveLength(0);

    kit.settings.setSettings(Settings.createFrom({ ...kit.settings.props, accounts: (accounts as unknown[]).slice(0, 1) }));
    await kit.main.onShowFolder("inbox"); // the inbox column mounts once the board replaces the welcome screen
    await vi.advanceTimersByTimeAsync(30000);
    // Every sync folder gets its first page from the top, as at a start
    // (it used to be the inbox alone: the others stayed short until a restart).
    const folders = ["inbox", "sent", "drafts", "archive", "trash"];
    expect(folderCalls(backend, GET)).toEqual(folders.map((f) => `GetAccountFolderEmails Work/${f}`));
    expect(backend.callsOf(GET).every((c) => (c.args[2] as { reset: boolean }).reset)).toBe(true);
    // The mounting column joins the inbox's first load: one sync, not two.
    expect(syncedFolders()).toEqual(["inbox", "sent", "drafts", "archive", "trash", "inbox", "sent", "drafts", "archive", "trash"]);
    expect(kit.main.loadedCount("Work", "sent")).toBeGreaterThanOrEqual(25);
  });
});

describe("sync pass", () => {
  it("lists the inbox, the columns, the extra folders and the sidebar folders, each once where first named", () => {
    expect(withSettings().controller.getFoldersToSync()).toEqual(["inbox", "sent", "drafts", "archive", "trash"]);
    expect(kit.settings.getCurrentColumns()).toEqual(["inbox"]);
    withSettings((s) => {
      s.columnGroups = { "": ["inbox", "Projects"] };
      s.sidebarFolders = ["Projects", "Receipts"];
    });
    expect(kit.controller.getFoldersToSync()).toEqual(["inbox", "Projects", "sent", "drafts", "archive", "trash", "Receipts"]);
  });

  it("skips a folder still syncing from its button, goes on after a failing folder, and is always rescheduled", async () => {
    const log = vi.spyOn(console, "log");
    withSettings();
    kit.columns.columnMetaStore("sent").setSyncing(true);
    backend.fail(SYNC, { message: "imap: connection reset" }, 2);
    await kit.controller.getNewEmailsLoop();
    expect(syncedFolders()).toEqual(["inbox", "drafts", "archive", "trash"]);
    expect(log).toHaveBeenCalledWith("[EmailsApp] Not syncing sent as we are already syncing!");
    expect(kit.requests.props.requestErrors.map((e) => e.action)).toEqual(["Failed to sync folder emails", "Failed to sync folder emails"]);
    expect(logged(log, "[EmailsApp] Scheduled next new emails sync for ")).toEqual(["[EmailsApp] Scheduled next new emails sync for 30000ms"]);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
  });

  it("starts passes syncInterval apart, follows a longer pass at once, and stops", async () => {
    const log = vi.spyOn(console, "log");
    withSettings();
    backend.setLatency(1000, SYNC);
    const pass = kit.controller.getNewEmailsLoop();
    await vi.advanceTimersByTimeAsync(5000);
    await pass;
    expect(logged(log, "[EmailsApp] Scheduled")).toEqual(["[EmailsApp] Scheduled next new emails sync for 25000ms"]);
    backend.calls.length = 0;
    await vi.advanceTimersByTimeAsync(24999);
    expect(backend.callsOf(SYNC)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.callsOf(SYNC)).toHaveLength(2);

    // Folders of 10 s each make a pass longer than syncInterval: the next follows at once.
    log.mockClear();
    backend.setLatency(10000, SYNC);
    await vi.advanceTimersByTimeAsync(6 * 10000);
    expect(logged(log, "[EmailsApp] Scheduled")).toEqual(["[EmailsApp] Scheduled next new emails sync for 0ms"]);
    expect(backend.callsOf(SYNC)).toHaveLength(14);

    // A stopped controller ends its pass after the current folder and schedules none.
    kit.controller.stop();
    log.mockClear();
    await vi.advanceTimersByTimeAsync(6 * 10000);
    expect(backend.callsOf(SYNC)).toHaveLength(14);
    expect(logged(log, "[EmailsApp] Scheduled")).toEqual([]);
  });
});
