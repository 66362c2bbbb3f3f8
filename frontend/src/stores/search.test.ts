import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../mock/backend";
import { holdCalls, makeLoadingKit, releaseWhere, type LoadingKit } from "../testing/loading";
import { connectMock } from "../testing/page";
import { PROCESS_DEBOUNCE_MS } from "./emails";

const SEARCH = "EmailsService.SearchAccountFolderEmails";

let backend: MockBackend;
let kit: LoadingKit;
beforeEach(() => {
  vi.useFakeTimers();
  backend = connectMock();
  kit = makeLoadingKit(backend);
  kit.settings.props.columnGroups[""] = ["inbox"];
  kit.columns.columnStore("inbox");
});
afterEach(() => {
  vi.useRealTimers();
});

const shown = () => (kit.columns.columnStore("inbox").props.threads ?? []).map((t) => t.hash);
const subjects = (store: LoadingKit["search"]) => [...store.emails.values()].map((e) => e.subject);

async function loadMainInbox() {
  await kit.main.getFolderEmails("inbox", { reset: true });
  await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS * 2);
}

describe("searchStore and the switcher", () => {
  it("shows only search results while searching and the main threads again in the same update as closing", async () => {
    await loadMainInbox();
    const mainThreads = shown();
    expect(mainThreads.length).toBeGreaterThan(0);

    kit.searchStore.open();
    expect(kit.switcher.getCurrentEmailStore()).toBe(kit.search);
    expect([kit.main.active, kit.search.active, shown()]).toEqual([false, true, []]);

    const updates: string[] = [];
    kit.searchStore.subscribe({ setState: () => updates.push("searchStore") }, ["isSearching"]);
    kit.columns.columnStore("inbox").subscribe({ setState: () => updates.push("column") }, ["threads"]);
    kit.searchStore.toggle();
    // Both views hear of it within the one call, before any timer: React renders them as one batch.
    expect(updates).toEqual(["searchStore", "column"]);
    expect(kit.switcher.getCurrentEmailStore()).toBe(kit.main);
    expect(shown()).toEqual(mainThreads);
    kit.searchStore.close();
    expect(updates).toHaveLength(2);
  });

  it("searches every account of each column, resets on a new text and drops the old text's late results", async () => {
    kit.settings.props.currentAccount = "Work";
    kit.searchStore.open();
    const held = holdCalls(backend, [SEARCH]);
    const first = kit.switcher.search("Quarterly");
    await vi.advanceTimersByTimeAsync(0);
    expect(held.map((c) => c.args)).toEqual([["Work", "inbox", "Quarterly"], ["Personal", "inbox", "Quarterly"]]);
    expect(Object.values(kit.requests.props.fetchRequests)).toEqual(["Search & fetch emails from Work/inbox", "Search & fetch emails from Personal/inbox"]);
    // Counted as the search's own, apart from the folder's page loads.
    expect(kit.columns.columnMetaStore("inbox").props).toMatchObject({ isSearchRunning: true, isLoading: false });

    const second = kit.switcher.search("Lunch");
    await vi.advanceTimersByTimeAsync(0);
    expect(kit.search.searchValue).toBe("Lunch");
    releaseWhere(held, (c) => c.args[2] === "Quarterly");
    await first;
    expect(kit.search.emails.size).toBe(0);
    releaseWhere(held, () => true);
    await second;
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);

    expect(subjects(kit.search).length).toBeGreaterThan(0);
    expect(subjects(kit.search).every((s) => s.includes("Lunch"))).toBe(true);
    expect(new Set([...kit.search.emails.values()].map((e) => e.accountName))).toEqual(new Set(["Work", "Personal"]));
    expect(shown().length).toBeGreaterThan(0);
    expect(kit.columns.columnMetaStore("inbox").props.loadCount).toBe(0);

    // The same text again keeps what was found.
    const before = kit.search.emails.size;
    kit.search.setSearchValue("Lunch");
    expect(kit.search.emails.size).toBe(before);
  });

  it("syncs by searching, loads nothing on show or scroll, and keeps failures off the error list", async () => {
    const log = vi.spyOn(console, "log");
    kit.search.setSearchValue("Invoice");
    await kit.search.syncFolderEmails("inbox");
    expect(log).toHaveBeenCalledWith("Sync on search email store is a no-op!");
    expect(backend.callsOf(SEARCH).map((c) => c.args[0])).toEqual(["Work", "Personal"]);

    backend.calls.length = 0;
    await kit.search.onShowFolder("inbox");
    await kit.search.onScrollFolder("inbox", true);
    expect(backend.calls).toEqual([]);

    const held = holdCalls(backend, [SEARCH]);
    const run = kit.search.getFolderEmails("inbox");
    await vi.advanceTimersByTimeAsync(0);
    backend.fail(SEARCH, { message: "imap: connection reset" }, 1);
    releaseWhere(held, (c) => c.args[0] === "Work");
    await vi.advanceTimersByTimeAsync(0);
    // Still loading while the other account's search runs.
    expect(kit.columns.columnMetaStore("inbox").props.searchCount).toBe(1);
    releaseWhere(held, () => true);
    await run;
    expect(kit.requests.props.requestErrors).toEqual([]);
    expect(kit.columns.columnMetaStore("inbox").props.searchCount).toBe(0);
  });

  it("keeps syncing the main store while searching", async () => {
    await loadMainInbox();
    kit.searchStore.open();
    await kit.switcher.search("Lunch");
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    const results = shown();

    const inbox = backend.account("Work")!.folders.get("INBOX")!;
    const newest = Math.max(...inbox.messages.keys());
    inbox.messages.set(newest + 1, { ...inbox.messages.get(newest)!, uid: newest + 1, messageId: "<while-searching@x>", references: null });
    backend.calls.length = 0;
    await kit.controller.getNewEmailsLoop();
    kit.controller.stop();
    expect(backend.callsOf("EmailsService.SyncAccountFolderEmails").length).toBeGreaterThan(0);
    expect(backend.callsOf(SEARCH)).toEqual([]);
    expect(kit.main.emails.has("Work-<while-searching@x>")).toBe(true);
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    expect(shown()).toEqual(results);

    kit.searchStore.close();
    expect(shown()).toContain("Work-<while-searching@x>");
  });
});
