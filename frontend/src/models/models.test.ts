import { describe, expect, it } from "vitest";
import { isEqual } from "lodash-es";
import { AccountSettings, ConnectionSettings, Email, Settings } from "./types";
import { FetchPartsResp, PaginateResp, SyncResp } from "./emails";
import { AvatarResp } from "./others";
import { MockBackend } from "../mock/backend";

describe("page records", () => {
  it("fill every missing key with its default", () => {
    expect(Settings.createFrom({})).toEqual({
      accounts: [],
      sidebarFolders: [],
      signatures: [],
      system: {
        batchSize: 0,
        syncInterval: 0,
        undoMS: 0,
        loadContactIcons: false,
        shareCrashAnalytics: false,
        theme: { dark: "", light: "" },
        showHelpButton: false,
        groupThreadsBySubject: false,
        groupSingleSenderThreads: false,
        showHiddenAttachments: false,
      },
      columnGroups: {},
      currentColumnGroup: "",
      currentAccount: "",
    });
    expect(AccountSettings.createFrom({ name: "Work" })).toEqual({
      name: "Work",
      imapSettings: { username: "", host: "", port: 0, ssl: false, startTls: false },
      smtpSettings: { username: "", host: "", port: 0, ssl: false, startTls: false },
      settings: { folderPrefix: "", folderSeparator: "", saveSentCopies: false, deleteOnTrash: false, copyFromInbox: false },
      folders: { inbox: "", flagged: "", important: "", sent: "", drafts: "", archive: "", trash: "", junk: "" },
      contacts: [],
    });
  });

  it("read null lists and maps as empty and keep nullable records null", () => {
    const settings = Settings.createFrom({ accounts: null, sidebarFolders: null, columnGroups: { "": null, work: ["inbox"] } });
    expect(settings.accounts).toEqual([]);
    expect(settings.sidebarFolders).toEqual([]);
    expect(settings.columnGroups).toEqual({ "": [], work: ["inbox"] });

    const email = Email.createFrom({ uid: 7, flags: null, from: null, date: null, partText: null, references: null });
    expect(email).toMatchObject({ uid: 7, flags: [], from: [], date: null, partText: null, partHTML: null, partDisplay: null, references: [] });

    expect(PaginateResp.createFrom({ emails: [null, { uid: 3 }], meta: null })).toMatchObject({
      emails: [null, { uid: 3, subject: "" }],
      meta: { count: 0 },
    });
    expect(SyncResp.createFrom({ emails: null, deletedUids: null, readUids: [4] })).toMatchObject({
      emails: [],
      deletedUids: [],
      readUids: [4],
      unreadUids: [],
    });
    expect(FetchPartsResp.createFrom({ "12": { data: "x", trusted: true }, "13": null })).toMatchObject({
      "12": { data: "x", trusted: true, partID: [] },
      "13": null,
    });
    expect(AvatarResp.createFrom({ contentType: "image/png" })).toEqual({ data: null, contentType: "image/png" });
  });

  it("leave the secret keys absent unless they were sent", () => {
    expect(Object.keys(ConnectionSettings.createFrom({ host: "h" }))).toEqual(["username", "host", "port", "ssl", "startTls"]);
    expect(ConnectionSettings.createFrom({ password: "handle:1", oauthProvider: "gmail" })).toMatchObject({
      password: "handle:1",
      oauthProvider: "gmail",
    });
  });

  it("are built from JSON text too", () => {
    expect(Settings.createFrom('{"currentAccount":"Work","sidebarFolders":["A"]}')).toMatchObject({
      currentAccount: "Work",
      sidebarFolders: ["A"],
    });
  });

  it("come back deep-equal after a round trip through JSON", () => {
    // A window's own save returns to it as the event; it must read as unchanged.
    const record = Settings.createFrom(new MockBackend().settings);
    expect(isEqual(Settings.createFrom(JSON.parse(JSON.stringify(record))), record)).toBe(true);
  });
});
