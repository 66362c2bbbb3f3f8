import { beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsStore } from "./settings";
import { Settings } from "../models/types";
import { connectMock, settle } from "../testing/page";
import type { MockBackend } from "../mock/backend";

let backend: MockBackend;
let store: SettingsStore;

function saved(): Record<string, unknown>[] {
  return backend.callsOf("SettingsService.PutSettings").map((c) => c.args[0] as Record<string, unknown>);
}

function withGroups(groups: Record<string, string[]>, current = "") {
  store.props = Settings.createFrom({ columnGroups: groups, currentColumnGroup: current, sidebarFolders: ["A"] });
}

beforeEach(() => {
  backend = connectMock();
  store = new SettingsStore(window);
});

describe("settingsStore column groups", () => {
  it("getCurrentColumns stores an empty list for a group that has none, without saving", () => {
    withGroups({ work: ["inbox"] }, "");
    const columns = store.getCurrentColumns();
    expect(columns).toEqual([]);
    expect(store.props.columnGroups).toEqual({ work: ["inbox"], "": [] });
    expect(store.getCurrentColumns()).toBe(columns);
    expect(saved()).toEqual([]);
  });

  it("getPrevColumns reads the record as it was before the last change", async () => {
    withGroups({ "": ["inbox", "sent"] });
    expect(store.getPrevColumns()).toEqual([]);
    await store.addColumn("trash");
    expect(store.getPrevColumns()).toEqual(["inbox", "sent"]);
    expect(store.getCurrentColumns()).toEqual(["inbox", "sent", "trash"]);
  });

  it("saves a group from the default group's columns and empties the default group", async () => {
    withGroups({ "": ["inbox", "Projects"] });
    await store.saveColumnGroup("work");
    expect(store.props.columnGroups).toEqual({ "": [], work: ["inbox", "Projects"] });
    expect(store.props.currentColumnGroup).toBe("work");
    expect(saved().at(-1)).toMatchObject({ columnGroups: { "": [], work: ["inbox", "Projects"] }, currentColumnGroup: "work" });
  });

  it("refuses to save, overwrite or delete with the error texts, changing nothing", async () => {
    const cases: Array<[Record<string, string[]>, string, (s: SettingsStore) => Promise<void>, string]> = [
      [{ "": [], work: ["inbox"] }, "work", (s) => s.saveColumnGroup("other"), "cannot save existing column group"],
      [{ "": ["inbox"], work: ["sent"] }, "", (s) => s.saveColumnGroup("work"), "cannot overwrite existing column group"],
      [{ "": ["inbox"] }, "", (s) => s.deleteCurrentColumnGroup(), "cannot delete default column group"],
    ];
    for (const [groups, current, op, message] of cases) {
      withGroups(groups, current);
      const before = JSON.stringify(store.props);
      await expect(op(store)).rejects.toThrow(message);
      expect(JSON.stringify(store.props)).toBe(before);
    }
    expect(saved()).toEqual([]);
  });

  it("selects, closes and deletes groups", async () => {
    withGroups({ "": ["inbox"], work: ["sent"], home: ["Receipts"] });
    await store.selectColumnGroup("work");
    expect(store.getCurrentColumns()).toEqual(["sent"]);
    expect(store.getPrevColumns()).toEqual(["inbox"]);
    await store.closeColumnGroup();
    expect(store.props.currentColumnGroup).toBe("");
    await store.selectColumnGroup("home");
    await store.deleteCurrentColumnGroup();
    expect(store.props.columnGroups).toEqual({ "": ["inbox"], work: ["sent"] });
    expect(store.props.currentColumnGroup).toBe("");
    expect(saved()).toHaveLength(4);
  });

  it("sets, adds, removes and moves columns of the current group by position, whatever names repeat", async () => {
    withGroups({ "": ["inbox", "sent", "inbox", "trash"] });
    await store.removeColumn(2);
    expect(store.getCurrentColumns()).toEqual(["inbox", "sent", "trash"]);
    await store.removeColumn(7); // off the board: nothing goes
    expect(store.getCurrentColumns()).toEqual(["inbox", "sent", "trash"]);
    await store.setColumn("archive", 0);
    expect(store.getCurrentColumns()).toEqual(["archive", "sent", "trash"]);
    await store.addColumn("archive");
    expect(store.getCurrentColumns()).toEqual(["archive", "sent", "trash", "archive"]);

    const moves: Array<[number, number, string[]]> = [
      [3, -1, ["archive", "sent", "archive", "trash"]], // the second archive, not the first
      [0, 1, ["sent", "archive", "archive", "trash"]],
      [0, -1, ["sent", "archive", "archive", "trash"]], // already first: stays
      [3, 1, ["sent", "archive", "archive", "trash"]], // already last: stays
      [3, -5, ["trash", "sent", "archive", "archive"]], // past the end: stops there
      [4, -1, ["trash", "sent", "archive", "archive"]], // off the board: nothing moves
      [-1, 1, ["trash", "sent", "archive", "archive"]],
    ];
    for (const [index, delta, want] of moves) {
      await (delta === -1 ? store.moveColumnLeft(index) : delta === 1 ? store.moveColumnRight(index) : store.moveColumn(index, delta));
      expect(store.getCurrentColumns(), `${index} ${delta}`).toEqual(want);
    }
    await store.removeColumn(2);
    expect(store.getCurrentColumns()).toEqual(["trash", "sent", "archive"]);
    expect(saved().at(-1)).toMatchObject({ columnGroups: { "": ["trash", "sent", "archive"] } });
  });
});

describe("settingsStore updates", () => {
  function follower(names: string[]) {
    const view = { setState: vi.fn() };
    store.subscribe(view, names);
    return view;
  }

  it("pins and unpins sidebar folders once, updating only their followers", async () => {
    withGroups({});
    const sidebar = follower(["sidebarFolders"]);
    const columns = follower(["columnGroups"]);
    await store.addSidebarFolder("B");
    await store.addSidebarFolder("B");
    expect(store.props.sidebarFolders).toEqual(["A", "B"]);
    await store.removeSidebarFolder("A");
    await store.removeSidebarFolder("A");
    expect(store.props.sidebarFolders).toEqual(["B"]);
    expect(saved()).toHaveLength(2);
    expect(sidebar.setState).toHaveBeenCalledTimes(2);
    expect(sidebar.setState).toHaveBeenLastCalledWith({ sidebarFolders: ["B"] });
    expect(columns.setState).not.toHaveBeenCalled();
  });

  it("sets the current account only when it differs, null standing for all", async () => {
    withGroups({});
    store.props.currentAccount = "Work";
    const account = follower(["currentAccount"]);
    const other = follower(["accounts"]);
    await store.setCurrentAccount("Work");
    expect(saved()).toHaveLength(0);
    await store.setCurrentAccount(null);
    expect(saved().at(-1)).toMatchObject({ currentAccount: null });
    expect(store.prevProps.currentAccount).toBe("Work");
    expect(account.setState).toHaveBeenCalledWith({ currentAccount: null });
    expect(other.setState).not.toHaveBeenCalled();
  });

  it("updateSettings replaces the given top-level keys and saves the whole record", async () => {
    withGroups({ "": ["inbox"] });
    await store.updateSettings({ sidebarFolders: ["X"], currentAccount: "Personal" });
    expect(saved().at(-1)).toMatchObject({ sidebarFolders: ["X"], currentAccount: "Personal", columnGroups: { "": ["inbox"] } });
  });

  it("setSettings skips a deep-equal record and applies others, saving prevProps on the first", async () => {
    const log = vi.spyOn(console, "log");
    const all = follower(["accounts", "system"]);
    await store.getSettings();
    expect(store.hasFirstSet).toBe(true);
    expect(store.props.accounts.map((a) => a.name)).toEqual(["Work", "Personal"]);
    expect(store.prevProps).toEqual(store.props);
    expect(store.prevProps).not.toBe(store.props);
    expect(all.setState).toHaveBeenCalledTimes(1);
    expect(document.body.className).toBe("theme-default os-unknown");

    store.setSettings(Settings.createFrom(JSON.parse(JSON.stringify(store.props))));
    expect(log).toHaveBeenCalledWith("[settingsStore] Skip applying identical settings");
    expect(all.setState).toHaveBeenCalledTimes(1);

    const changed = Settings.createFrom({ ...store.props, sidebarFolders: ["Z"] });
    store.setSettings(changed);
    expect(store.props).toBe(changed);
    expect(store.prevProps.sidebarFolders).toEqual([]);
    expect(all.setState).toHaveBeenCalledTimes(2);
  });

  it("follows the settings event: another window's change applies, its own unchanged save is skipped", async () => {
    const log = vi.spyOn(console, "log");
    await store.getSettings();
    const view = follower(["sidebarFolders"]);
    await store.addSidebarFolder("Projects");
    // The back end sent the saved record back as the event; nothing changed.
    store.receiveSettingsChanged(backend.settings);
    expect(log).toHaveBeenCalledWith("[settingsStore] Received settings changed event");
    expect(log).toHaveBeenCalledWith("[settingsStore] Skip applying identical settings");
    expect(view.setState).toHaveBeenCalledTimes(1);

    store.receiveSettingsChanged({ ...backend.settings, sidebarFolders: ["Receipts"] });
    expect(store.props.sidebarFolders).toEqual(["Receipts"]);
    expect(view.setState).toHaveBeenCalledTimes(2);
  });

  it("getAccountSettings finds an account by name", async () => {
    await store.getSettings();
    expect(store.getAccountSettings("Personal")?.name).toBe("Personal");
    expect(store.getAccountSettings("Nobody")).toBeUndefined();
    await settle();
  });
});

describe("settingsStore special folders", () => {
  it.each([
    ["Archive", "archive"],
    ["Archives", "archive"],
    ["Sent Items", "sent"],
    // INBOX alone is matched regardless of case.
    ["inbox", "inbox"],
    ["Inbox", "inbox"],
    // The alias is the special folder's column name already.
    ["archive", undefined],
    ["ARCHIVE", undefined],
    ["Projects", undefined],
  ])("names the special folder an account's server folder %s is", (typed, special) => {
    store.props = Settings.createFrom({
      accounts: [
        { name: "Work", folders: { inbox: "INBOX", archive: "Archive", sent: "Sent Items" } },
        { name: "Home", folders: { inbox: "INBOX", archive: "Archives" } },
      ],
    });
    expect(store.specialFolderNamed(typed)).toBe(special);
  });
});
