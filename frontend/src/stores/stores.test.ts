import { beforeEach, describe, expect, it, vi } from "vitest";
import { ContactsStore } from "./contacts";
import { ControlInputStore } from "./controlInput";
import { FilterStore } from "./filter";
import { SettingsStore } from "./settings";
import { SystemStore } from "./system";
import { ColumnStores, type ColumnStore } from "./columns";
import { summariseThread, type Thread } from "../threading/summary";
import { connectMock } from "../testing/page";
import type { MockBackend } from "../mock/backend";

let backend: MockBackend;
beforeEach(() => {
  backend = connectMock({ debug: true });
});

describe("systemStore", () => {
  it("reads the version and the debug flag", async () => {
    const store = new SystemStore();
    await Promise.all([store.checkCurrentVersion(), store.checkDebug()]);
    expect(store.props).toMatchObject({ currentVersion: "2.260115143610", isDebug: true });
  });

  it("updates its followers only when the availability of an update changes", async () => {
    const store = new SystemStore();
    const view = { setState: vi.fn() };
    store.subscribe(view, ["hasUpdate"]);
    const release = (version: number) => ({ version, os: "linux", arch: "amd64", link: "https://x/Morvane.exe", sha256sum: "ab" });

    backend.update = release(3);
    await store.checkUpdate();
    expect(store.props).toMatchObject({ hasUpdate: true, update: { version: 3 } });
    backend.update = release(4);
    await store.checkUpdate();
    expect(store.props.update?.version).toBe(3);
    expect(view.setState).toHaveBeenCalledTimes(1);
    backend.update = null;
    await store.checkUpdate();
    expect(store.props).toMatchObject({ hasUpdate: false, update: undefined });
    expect(view.setState).toHaveBeenCalledTimes(2);
  });
});

describe("controlInputStore", () => {
  it("opens with a handler and closes, calling it with null unless told not to", () => {
    const store = new ControlInputStore();
    const handler = vi.fn();
    store.close();
    store.open(handler, { header: "Move" });
    expect(store.props).toEqual({ open: true, inputHandler: handler, extraProps: { header: "Move" } });
    store.close();
    expect(handler).toHaveBeenCalledWith(null);
    expect(store.props).toEqual({ open: false, inputHandler: null, extraProps: {} });
    store.open(handler);
    store.close(false);
    expect(handler).toHaveBeenCalledTimes(1);
  });
});

describe("contactsStore", () => {
  it("asks the back end only for senders not known to be allowed", async () => {
    const store = new ContactsStore();
    const ada = { name: "Ada", email: "ada@x.example" };
    const bob = { name: "", email: "bob@x.example" };
    backend.alwaysShowImages.add(`${bob.email}\u0000${bob.name}`);
    await store.addAlwaysShowImages(ada);
    expect(store.props.alwaysShowImages).toEqual(new Set(["ada@x.exampleAda"]));
    expect(await store.shouldSendersShowImages([ada, bob, { name: "C", email: "c@x.example" }])).toEqual({
      "ada@x.exampleAda": true,
      "bob@x.example": true,
      "c@x.exampleC": false,
    });
    expect(backend.callsOf("ContactsService.ShouldSenderShowImages").map((c) => c.args[0])).toEqual([bob, { name: "C", email: "c@x.example" }]);
    expect(store.props.alwaysShowImages.has("bob@x.example")).toBe(true);
  });
});

describe("filterStore", () => {
  it("collects the accounts' folder names without their special folders or repeats", async () => {
    const settings = new SettingsStore(window);
    await settings.getSettings();
    const store = new FilterStore(settings);
    const view = { setState: vi.fn() };
    store.subscribe(view, ["folderNames"]);
    await store.getAccountFolderNames("Work");
    await store.getAccountFolderNames("Personal");
    expect(store.props.folderNames).toEqual(["Projects", "Receipts", "Newsletters"]);
    expect(view.setState).toHaveBeenCalledTimes(2);
  });
});

describe("column stores", () => {
  const message = (n: number, flags: string[]) => ({
    accountMessageId: `Work-<${n}@x>`,
    accountName: "Work",
    date: `2026-01-0${n}T10:00:00Z`,
    subject: "s",
    flags,
    from: [],
    folderUids: { inbox: n },
  });

  it("are made once per folder name and remembered in creation order", () => {
    const log = vi.spyOn(console, "log");
    const columns = new ColumnStores();
    const inbox = columns.columnStore("inbox");
    expect(columns.columnStore("inbox")).toBe(inbox);
    columns.columnStore("Projects");
    columns.columnMetaStore("inbox");
    expect(columns.columnFolderNames()).toEqual(["inbox", "Projects"]);
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      "Creating new column store: inbox.",
      "Creating new column store: Projects.",
      "Creating new column meta store: inbox.",
    ]);
    expect(columns.columnMetaStore("inbox").props).toEqual({
      counts: {},
      syncCount: 0,
      loadCount: 0,
      isLoading: false,
      isSyncing: false,
      firstPage: "waiting",
      searchCount: 0,
      isSearchRunning: false,
    });
  });

  it("keep the shown thread objects that a rebuild made again unchanged", () => {
    const a = message(1, ["\\Seen"]);
    const b = message(2, []);
    const c = message(3, ["\\Seen"]);
    const build = () => [summariseThread([c]), summariseThread([b]), summariseThread([a])] as Thread[];
    const store = new ColumnStores().columnStore("inbox");
    const follower = { setState: vi.fn() };
    store.subscribe(follower, ["threads"]);
    store.setThreads(build());
    const shown = store.props.threads!;

    // Unchanged: the list stays, forced or not; forced, the same objects come back.
    store.setThreads(build());
    expect(store.props.threads).toBe(shown);
    store.setThreads(build(), { forceProcess: true });
    expect(store.props.threads).toEqual(shown);
    expect(store.props.threads!.every((t, i) => t === shown[i])).toBe(true);

    // b read: only its thread is new.
    b.flags.push("\\Seen");
    follower.setState.mockClear();
    store.setThreads(build());
    expect(follower.setState).toHaveBeenCalledTimes(1);
    const next = store.props.threads!;
    expect([next[0] === shown[0], next[1] === shown[1], next[2] === shown[2]]).toEqual([true, false, true]);
    expect(next[1].unread).toBe(false);

    // A thread that gained a message is new too, although its marks stayed.
    const grown = [summariseThread([c]), summariseThread([b, message(4, ["\\Seen"])]), summariseThread([a])] as Thread[];
    store.setThreads(grown, { forceProcess: true });
    expect(store.props.threads![1]).not.toBe(next[1]);
    expect(store.props.threads![1]).toHaveLength(2);
  });

  describe("own the thread marks", () => {
    let store: ColumnStore;
    let renders: ReturnType<typeof vi.fn>;
    beforeEach(() => {
      store = new ColumnStores().columnStore("inbox");
      renders = vi.fn();
    });
    const thread = (m: ReturnType<typeof message>) => summariseThread([m]) as Thread;

    it("show an action's marks over the server's, at once or once done; a failed action's go and the server's show again", () => {
      const m = message(1, []);
      store.setThreads([thread(m)]);
      const t = store.props.threads![0];
      store.watchMarks(t.hash, renders);
      expect(store.marksOf(t)).toEqual({ starred: false, unread: true, archived: false });

      const star = store.changeMarks(t, { starred: true }, false);
      expect(store.marksOf(t).starred).toBe(false);
      star.done();
      expect(store.marksOf(t).starred).toBe(true);
      expect(renders).toHaveBeenCalledTimes(1);

      const unstar = store.changeMarks(t, { starred: false }, false);
      unstar.failed();
      expect(store.marksOf(t).starred).toBe(true);
      const read = store.changeMarks(t, { unread: false }, true);
      expect(store.marksOf(t).unread).toBe(false);
      read.failed();
      expect(store.marksOf(t)).toEqual({ starred: true, unread: true, archived: false });
      expect(renders).toHaveBeenCalledTimes(3);
      // An action reports once: a late report changes nothing.
      read.done();
      star.failed();
      expect(store.marksOf(t)).toEqual({ starred: true, unread: true, archived: false });
      // Another thread's marks are its own.
      expect(store.marksOf(thread(message(2, ["\\Seen"])))).toEqual({ starred: false, unread: false, archived: false });
    });

    it("keep an action's marks through every rebuild while it runs, and once done until the server's marks move or the thread leaves", () => {
      const m = message(1, []);
      store.setThreads([thread(m)]);
      const star = store.changeMarks(store.props.threads![0], { starred: true }, false);
      store.setThreads([thread(m)], { forceProcess: true });
      m.flags = ["\\Flagged"];
      store.setThreads([thread(m)]);
      m.flags = [];
      store.setThreads([thread(m)]);
      star.done();
      const shown = () => store.marksOf(store.props.threads![0]);
      expect(shown().starred).toBe(true);

      // A rebuild with the server's marks as they were keeps it.
      store.setThreads([thread(m)], { forceProcess: true });
      expect(shown().starred).toBe(true);
      // The server's mark moves (the star reached it): from then on the server's show.
      m.flags = ["\\Flagged"];
      store.setThreads([thread(m)]);
      m.flags = [];
      store.setThreads([thread(m)]);
      expect(shown().starred).toBe(false);

      // A thread that left the column comes back with the server's marks.
      store.showMarks(store.props.threads![0], { unread: false });
      expect(shown().unread).toBe(false);
      store.setThreads([]);
      store.setThreads([thread(m)]);
      expect(shown().unread).toBe(true);
    });

    it("once done, give way to a mark the server reported changed anew, even when it is back where the action began", () => {
      const m = message(1, []);
      const key = m.accountMessageId;
      store.setThreads([thread(m)]);
      const star = store.changeMarks(store.props.threads![0], { starred: true }, false);
      const shown = () => store.marksOf(store.props.threads![0]);
      // While it runs, a report leaves it alone.
      store.setThreads([thread(m)], { reported: new Map([[key, new Set(["starred"] as const)]]) });
      star.done();
      expect(shown().starred).toBe(true);
      // A report of another mark, or of another message, neither.
      store.setThreads([thread(m)], { reported: new Map([[key, new Set(["unread"] as const)]]) });
      store.setThreads([thread(m)], { reported: new Map([["Work-<9@x>", new Set(["starred"] as const)]]) });
      expect(shown().starred).toBe(true);
      // Another client took the star away before any rebuild showed it: the
      // list is as it was, and the server's mark shows.
      store.watchMarks(store.props.threads![0].hash, renders);
      store.setThreads([thread(m)], { reported: new Map([[key, new Set(["starred"] as const)]]) });
      expect(shown().starred).toBe(false);
      expect(renders).toHaveBeenCalledTimes(1);
    });
  });
});
