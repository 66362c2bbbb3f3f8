import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../mock/backend";
import { newMessage } from "../mock/mail";
import { email } from "../testing/emails";
import { folderCalls, holdCalls, makeLoadingKit, releaseWhere, type LoadingKit } from "../testing/loading";
import { connectMock } from "../testing/page";
import { PROCESS_DEBOUNCE_MS } from "./emails";

const GET = "EmailsService.GetAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";

let backend: MockBackend;
let kit: LoadingKit;
beforeEach(() => {
  vi.useFakeTimers();
  backend = connectMock();
  kit = makeLoadingKit(backend);
});
afterEach(() => {
  vi.useRealTimers();
});

const pages = () => backend.callsOf(GET).map((c) => [c.args[0], c.args[1], c.args[2]]);
const pageLabels = () => Object.values(kit.requests.props.fetchRequests).filter((l) => l.startsWith("Paginate")).sort();
const meta = (folder: string) => kit.columns.columnMetaStore(folder).props;
const folderOfAccount = (account: string, name: string) => backend.account(account)!.folders.get(name)!;

/** Loads `n` fixture messages of an account into the inbox, without the back end. */
function loadFixtures(account: string, n: number) {
  const fixtures = Array.from({ length: n }, (_, i) => email({ account, uid: i + 1, id: `<${account}-${i}@x>` }));
  void kit.main.addEmailsToAccountFolder(account, "inbox", fixtures);
}

describe("chosen accounts", () => {
  it.each([
    { name: "every account", accountNames: undefined, current: null, expected: ["Work", "Personal"] },
    { name: "the current account", accountNames: undefined, current: "Personal", expected: ["Personal"] },
    { name: "named accounts over the current one", accountNames: ["Work"], current: "Personal", expected: ["Work"] },
  ])("$name", async ({ accountNames, current, expected }) => {
    kit.settings.props.currentAccount = current;
    await kit.main.getFolderEmails("inbox", { accountNames });
    await kit.main.syncFolderEmails("inbox", { accountNames });
    expect(backend.callsOf(GET).map((c) => c.args[0])).toEqual(expected);
    expect(backend.callsOf(SYNC).map((c) => c.args[0])).toEqual(expected);
  });
});

describe("a column's first page", () => {
  it("is told in the task that shows it, after every account's page, never before", async () => {
    const column = kit.columns.columnStore("inbox");
    const shownWith: number[] = [];
    kit.columns.columnMetaStore("inbox").subscribe({ setState: () => shownWith.push(column.props.threads?.length ?? 0) }, ["firstPage"]);
    const held = holdCalls(backend, [GET]);
    const done = kit.main.getFolderEmails("inbox", { reset: true });
    await vi.advanceTimersByTimeAsync(0);
    releaseWhere(held, (c) => c.args[0] === "Work");
    await vi.advanceTimersByTimeAsync(0);
    expect(meta("inbox").firstPage).toBe("waiting");
    releaseWhere(held, () => true);
    await done;
    expect(meta("inbox").firstPage).toBe("in");
    expect(shownWith).toHaveLength(1);
    expect(shownWith[0]).toBeGreaterThan(0);
  });

  it("is in for a folder with no messages, failed when every account failed, and in once a later page comes", async () => {
    for (const folder of ["junk", "inbox"]) kit.columns.columnStore(folder);
    await kit.main.getFolderEmails("junk", { reset: true });
    expect(meta("junk")).toMatchObject({ firstPage: "in", isLoading: false });
    expect(kit.columns.columnStore("junk").props.threads).toEqual([]);

    backend.fail(GET, { message: "connection reset" }, 2);
    await kit.main.getFolderEmails("inbox", { reset: true });
    expect(meta("inbox").firstPage).toBe("failed");
    await kit.main.getFolderEmails("inbox");
    expect(meta("inbox").firstPage).toBe("in");
    expect(kit.columns.columnStore("inbox").props.threads?.length).toBeGreaterThan(0);
  });
});

describe("paging and syncing a folder", () => {
  it("pages every account at once under its label, counts the load, and hands the threads and counts to the column", async () => {
    kit.columns.columnStore("inbox");
    const held = holdCalls(backend, [GET]);
    const done = kit.main.getFolderEmails("inbox", { reset: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(held.map((c) => c.args.slice(0, 2))).toEqual([["Work", "inbox"], ["Personal", "inbox"]]);
    expect(pageLabels()).toEqual(["Paginate Personal/inbox", "Paginate Work/inbox"]);
    expect(meta("inbox")).toMatchObject({ loadCount: 1, isLoading: true });

    releaseWhere(held, () => true);
    await done;
    expect(pages()).toEqual([
      ["Work", "inbox", { reset: true, batchSize: 25 }],
      ["Personal", "inbox", { reset: true, batchSize: 25 }],
    ]);
    expect(meta("inbox")).toMatchObject({ loadCount: 0, isLoading: false });
    expect(pageLabels()).toEqual([]);
    expect([kit.main.loadedCount("Work", "inbox"), kit.main.loadedCount("Personal", "inbox")]).toEqual([25, 25]);

    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    expect(kit.columns.columnStore("inbox").props.threads!.length).toBeGreaterThan(0);
    expect(meta("inbox").counts).toEqual({ Work: 55, Personal: 51 });
  });

  it("applies a sync's read, unread, starred, unstarred, deleted and new messages, and rebuilds only when one came or when forced", async () => {
    kit.columns.columnStore("inbox");
    const inbox = folderOfAccount("Work", "INBOX");
    const loaded = [...inbox.messages.keys()].sort((a, b) => b - a).slice(0, 5);
    const setStar = (uid: number, on: boolean) => {
      const m = inbox.messages.get(uid)!;
      m.flags = [...m.flags.filter((f) => f !== "\\Flagged"), ...(on ? ["\\Flagged"] : [])];
    };
    const serverSeen = (uid: number) => inbox.messages.get(uid)!.flags.includes("\\Seen");
    const newest = loaded.find((uid) => !serverSeen(uid))!;
    const second = loaded.find((uid) => serverSeen(uid))!;
    const third = loaded.find((uid) => uid !== newest && uid !== second)!;
    const [fourth, fifth] = loaded.filter((uid) => ![newest, second, third].includes(uid));
    setStar(fourth, false);
    setStar(fifth, true);
    await kit.main.getFolderEmails("inbox", { accountNames: ["Work"], batchSize: 5 });
    const key = (uid: number) => kit.main.getEmailFromAccountFolder("Work", "inbox", uid)!.accountMessageId;
    const seen = (uid: number) => kit.main.emails.get(key(uid))!.flags.includes("\\Seen");
    const starred = (uid: number) => kit.main.emails.get(key(uid))!.flags.includes("\\Flagged");
    inbox.messages.get(newest)!.flags = ["\\Seen"];
    inbox.messages.get(second)!.flags = [];
    // Another client's star and unstar.
    setStar(fourth, true);
    setStar(fifth, false);
    const wasRead = [seen(newest), seen(second)];
    const wasStarred = [starred(fourth), starred(fifth)];
    const thirdKey = key(third);
    inbox.messages.delete(third);
    const added = newMessage(inbox, { ...inbox.messages.get(newest)!, messageId: "<fresh@x>", references: null, flags: [] });

    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS); // the page's look-ups end
    const rebuild = vi.spyOn(kit.main, "processEmailChanges");
    await kit.main.syncFolderEmails("inbox", { accountNames: ["Work"] });
    expect(wasRead).toEqual([false, true]);
    expect([seen(newest), seen(second)]).toEqual([true, false]);
    expect(wasStarred).toEqual([false, true]);
    expect([starred(fourth), starred(fifth)]).toEqual([true, false]);
    expect(kit.main.getEmailFromAccountFolder("Work", "inbox", third)).toBeUndefined();
    expect(kit.main.emails.has(thirdKey)).toBe(false);
    expect(kit.main.getEmailFromAccountFolder("Work", "inbox", added.uid)?.messageId).toBe("<fresh@x>");
    expect(kit.main.meta.get("inbox")!.get("Work")).toEqual({ count: 55 });
    expect(rebuild).toHaveBeenCalledTimes(1);

    await kit.main.syncFolderEmails("inbox", { accountNames: ["Work"] });
    expect(rebuild).toHaveBeenCalledTimes(1);
    await kit.main.syncFolderEmails("inbox", { accountNames: ["Work"], forceProcess: true });
    expect(rebuild.mock.calls[1]).toEqual([{ forceProcess: true }]);
    expect(meta("inbox")).toMatchObject({ syncCount: 0, isSyncing: false });
  });

  it.each([
    { op: "sync", method: SYNC, action: "Failed to sync folder emails", counter: "syncCount" },
    { op: "page", method: GET, action: "Failed to get folder emails", counter: "loadCount" },
  ] as const)("records one account's failed $op after every account has finished and applies the other", async ({ method, action, counter }) => {
    const held = holdCalls(backend, [method]);
    const run = method === SYNC ? kit.main.syncFolderEmails("inbox") : kit.main.getFolderEmails("inbox");
    await vi.advanceTimersByTimeAsync(0);
    backend.fail(method, { message: "imap: connection reset", cause: { error: "imap: connection reset", isNetwork: false, accountName: "Work", folderName: "inbox" } }, 1);
    releaseWhere(held, (c) => c.args[0] === "Work");
    await vi.advanceTimersByTimeAsync(0);
    expect(kit.requests.props.requestErrors).toEqual([]);
    expect(meta("inbox")[counter]).toBe(1);

    releaseWhere(held, () => true);
    await run;
    expect(kit.requests.props.requestErrors).toMatchObject([{ action, message: "imap: connection reset", accountName: "Work", folderName: "inbox" }]);
    expect([...kit.main.meta.get("inbox")!.keys()]).toEqual(["Personal"]);
    expect(meta("inbox")[counter]).toBe(0);
  });
});

describe("onShowFolder", () => {
  it("first pages every account from the top, whatever the current account, then syncs", async () => {
    kit.settings.props.currentAccount = "Work";
    await kit.main.onShowFolder("sent");
    expect(folderCalls(backend, GET, SYNC)).toEqual(["GetAccountFolderEmails Work/sent", "GetAccountFolderEmails Personal/sent", "SyncAccountFolderEmails Work/sent"]);
    expect(pages().every(([, , options]) => (options as { reset: boolean }).reset)).toBe(true);
    expect(kit.main.initializedFolders.get("sent")).toEqual(new Set(["Work", "Personal"]));
  });

  it("shows the first pages once every account's is in, before the sync answers, and the sync's changes after their burst", async () => {
    const column = kit.columns.columnStore("inbox");
    const subjects = () => (column.props.threads ?? []).flatMap((t) => t.map((m) => `${m.accountName} ${m.subject}`));
    const held = holdCalls(backend, [GET, SYNC]);
    const shown = kit.main.onShowFolder("inbox");
    const settle = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    await settle();
    // One account's page alone would show its part of a shared thread.
    releaseWhere(held, (c) => c.method === GET && c.args[0] === "Work");
    await settle();
    expect(subjects()).toEqual([]);
    releaseWhere(held, (c) => c.method === GET);
    await settle();
    // No timer has run: only the pages are in front of the threads.
    expect(held.map((c) => c.method)).toContain(SYNC);
    const first = subjects();
    expect(first.some((s) => s.startsWith("Work "))).toBe(true);
    expect(first.some((s) => s.startsWith("Personal "))).toBe(true);

    const inbox = folderOfAccount("Work", "INBOX");
    newMessage(inbox, { ...inbox.messages.get(Math.max(...inbox.messages.keys()))!, subject: "Arrived meanwhile", messageId: "<meanwhile@x>", references: null });
    while (held.length > 0) {
      releaseWhere(held, () => true);
      await settle();
    }
    await shown;
    expect(subjects()).toEqual(first);
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    expect(subjects()).toContain("Work Arrived meanwhile");
    expect(subjects()).toEqual(expect.arrayContaining(first));
  });

  it("hands the first pages to a column that mounts only after they came", async () => {
    // The board's start asks for them before any column exists. Nothing
    // else comes that would rebuild the threads: the sync and the look-ups
    // of related mail stay unanswered.
    holdCalls(backend, [SYNC, "EmailsService.FindAccountMessageIDs", "EmailsService.SearchAccountReferences"]);
    void kit.main.onShowFolder("inbox");
    await vi.advanceTimersByTimeAsync(0);
    expect(pages()).toHaveLength(2);
    expect(meta("inbox").firstPage).toBe("in");
    const column = kit.columns.columnStore("inbox");
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    const accounts = (column.props.threads ?? []).flatMap((t) => t.map((m) => m.accountName));
    expect(new Set(accounts)).toEqual(new Set(["Work", "Personal"]));
    expect(Object.keys(meta("inbox").counts).sort()).toEqual(["Personal", "Work"]);
  });

  it("joins a column shown while its folder's first load runs to that load: one page and one sync per account", async () => {
    const held = holdCalls(backend, [GET, SYNC]);
    const answerAll = async () => {
      for (let i = 0; i < 20; i++) {
        await vi.advanceTimersByTimeAsync(0);
        releaseWhere(held, () => true);
      }
    };
    const started = kit.main.onShowFolder("inbox");
    const mounted = kit.main.onShowFolder("inbox");
    await answerAll();
    await Promise.all([started, mounted]);
    expect(backend.callsOf(GET).map((c) => c.args[0])).toEqual(["Work", "Personal"]);
    expect(backend.callsOf(SYNC).map((c) => c.args[0])).toEqual(["Work", "Personal"]);

    // Once it has ended, showing the folder again syncs it as before.
    const again = kit.main.onShowFolder("inbox");
    await answerAll();
    await again;
    expect(backend.callsOf(SYNC)).toHaveLength(4);
  });

  it("does nothing for a column that was on the board before the last column change", async () => {
    const log = vi.spyOn(console, "log");
    await kit.main.onShowFolder("Projects");
    const before = backend.calls.length;
    kit.settings.props.columnGroups[""] = ["inbox", "Projects"];
    kit.settings.savePrevProps();
    await kit.main.onShowFolder("Projects");
    expect(backend.calls.length).toBe(before);
    expect(log).toHaveBeenCalledWith("[mainEmailStore] onShowFolder: skip folder in prev cols: Projects");
  });

  it("syncs a column new to the board and pages only the accounts with less than a batch loaded", async () => {
    kit.main.initializedFolders.set("inbox", new Set(["Work", "Personal"]));
    await kit.main.getFolderEmails("inbox", { accountNames: ["Work"] });
    await kit.main.getFolderEmails("inbox", { accountNames: ["Personal"], batchSize: 5 });
    backend.calls.length = 0;
    await kit.main.onShowFolder("inbox");
    expect(folderCalls(backend, GET, SYNC)).toEqual(["SyncAccountFolderEmails Work/inbox", "SyncAccountFolderEmails Personal/inbox", "GetAccountFolderEmails Personal/inbox"]);
    expect(pages()[0][2]).toEqual({ reset: false, batchSize: 25 });
  });

  it("pages each account from the top once when the preloading and a mounting column show the folder together", async () => {
    const held = holdCalls(backend, [GET]);
    const preload = kit.main.onShowFolder("sent");
    const column = kit.main.onShowFolder("sent");
    for (let i = 0; i < 10 && held.length > 0; i++) {
      releaseWhere(held, () => true);
      await vi.advanceTimersByTimeAsync(0);
    }
    await Promise.all([preload, column]);
    const resets = pages().filter(([, , options]) => (options as { reset: boolean }).reset);
    expect(resets.map(([account]) => account)).toEqual(["Work", "Personal"]);
    expect([kit.main.loadedCount("Work", "sent"), kit.main.loadedCount("Personal", "sent")]).toEqual([25, 25]);
    expect(meta("sent")).toMatchObject({ loadCount: 0, syncCount: 0 });
  });

  it("pages from the top an account that came after the folder was first shown, and only that account", async () => {
    const accounts = kit.settings.props.accounts;
    kit.settings.props.accounts = [];
    await kit.main.onShowFolder("sent");
    expect(backend.callsOf(GET)).toEqual([]);
    kit.settings.props.accounts = accounts.slice(0, 1);
    await kit.main.onShowFolder("sent");
    kit.settings.props.accounts = accounts;
    await kit.main.onShowFolder("sent");
    expect(pages()).toEqual([
      ["Work", "sent", { reset: true, batchSize: 25 }],
      ["Personal", "sent", { reset: true, batchSize: 25 }],
    ]);
    expect([kit.main.loadedCount("Work", "sent"), kit.main.loadedCount("Personal", "sent")]).toEqual([25, 25]);
  });
});

describe("onScrollFolder", () => {
  const scroll = async (atBottom: boolean, accountNames?: string[]) => {
    backend.calls.length = 0;
    await kit.main.onScrollFolder("inbox", atBottom, accountNames);
    return backend.callsOf(GET).map((c) => c.args[0]);
  };

  it.each([
    { name: "100 and 10 loaded, above the last fifth: the small account", loaded: [100, 10], atBottom: false, expected: ["Personal"] },
    { name: "100 and 10 loaded, at the bottom: both", loaded: [100, 10], atBottom: true, expected: ["Work", "Personal"] },
    { name: "balanced: none", loaded: [30, 20], atBottom: false, expected: [] },
    { name: "nothing loaded: none", loaded: [0, 0], atBottom: false, expected: [] },
  ])("$name", async ({ loaded, atBottom, expected }) => {
    loadFixtures("Work", loaded[0]);
    loadFixtures("Personal", loaded[1]);
    expect(await scroll(atBottom)).toEqual(expected);
  });

  it("pages the named accounts, logs a balanced board, and refuses while the folder is loading", async () => {
    const log = vi.spyOn(console, "log");
    loadFixtures("Work", 10);
    loadFixtures("Personal", 10);
    expect(await scroll(false)).toEqual([]);
    expect(log).toHaveBeenCalledWith("[mainEmailStore] onScrollFolder: inbox, not bottom & accounts balanced:", { Work: 10, Personal: 10 });
    expect(await scroll(false, ["Personal"])).toEqual(["Personal"]);

    kit.columns.columnMetaStore("inbox").setLoading(true);
    expect(await scroll(true)).toEqual([]);
    expect(log).toHaveBeenCalledWith("Not loading more inbox as we are already loading!");
  });
});
