import { beforeEach, describe, expect, it, vi } from "vitest";
import { ContactsStore } from "./contacts";
import { ControlInputStore } from "./controlInput";
import { FilterStore } from "./filter";
import { SettingsStore } from "./settings";
import { SystemStore } from "./system";
import { ColumnStores } from "./columns";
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
    expect(columns.columnMetaStore("inbox").props).toEqual({ counts: {}, syncCount: 0, loadCount: 0, isLoading: false, isSyncing: false });
  });
});
