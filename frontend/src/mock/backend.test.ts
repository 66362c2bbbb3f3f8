import { beforeEach, describe, expect, it } from "vitest";
import { EmailsService, SettingsService } from "../bridge/services";
import { connectMock } from "../testing/page";
import type { MockBackend } from "./backend";

let backend: MockBackend;
beforeEach(() => {
  backend = connectMock({ threadsPerAccount: 30 });
});

describe("mock back end mail", () => {
  it("pages a folder newest first, each message once, and restarts on reset", async () => {
    const uids: number[] = [];
    let count = 0;
    for (let reset = true; ; reset = false) {
      const page = await EmailsService.GetAccountFolderEmails("Work", "inbox", { reset, batchSize: 7 });
      count = page.meta.count;
      if (page.emails.length === 0) break;
      uids.push(...page.emails.map((e) => e!.uid));
    }
    expect(uids).toHaveLength(count);
    expect([...uids].sort((a, b) => b - a)).toEqual(uids);
    const again = await EmailsService.GetAccountFolderEmails("Work", "inbox", { reset: true, batchSize: 7 });
    expect(again.emails[0]?.uid).toBe(uids[0]);
  });

  it("has threads with references, messages in two folders and threads in custom folders", () => {
    const work = backend.account("Work")!;
    const inFolder = (name: string) => [...work.folders.get(name)!.messages.values()];
    const inbox = new Set(inFolder("INBOX").map((m) => m.messageId));
    expect(inFolder("Sent").some((m) => inbox.has(m.messageId))).toBe(true);
    expect(inFolder("INBOX").some((m) => (m.references ?? []).length >= 2)).toBe(true);
    expect(["Projects", "Receipts", "Newsletters"].some((f) => inFolder(f).length > 0)).toBe(true);
    for (const name of ["INBOX", "Sent", "Archive", "Projects"]) {
      const dates = inFolder(name).map((m) => m.date);
      expect([...dates].sort(), name).toEqual(dates);
    }
  });

  it("finds messages by Message-ID and by reference across folders", async () => {
    const work = backend.account("Work")!;
    const reply = [...work.folders.get("INBOX")!.messages.values()].find((m) => (m.references ?? []).length > 0)!;
    const root = reply.references![0];
    const found = await EmailsService.FindAccountMessageIDs("Work", [root]);
    expect(found.map((e) => e.messageId)).toContain(root);
    const referencing = await EmailsService.SearchAccountReferences("Work", [{ reference: root, sentSince: null }]);
    expect(referencing.map((e) => e.messageId)).toContain(reply.messageId);
    expect(new Set(referencing.map((e) => e.folderName)).size).toBeGreaterThanOrEqual(1);
  });

  it("reports moves, read marks and new mail to the next sync", async () => {
    const first = await EmailsService.GetAccountFolderEmails("Work", "inbox", { reset: true, batchSize: 100 });
    const [a, b] = first.emails.map((e) => e!);
    await EmailsService.MoveAccountFolderEmails("Work", "inbox", "archive", [a.uid]);
    backend.account("Work")!.folders.get("INBOX")!.messages.get(b.uid)!.flags = b.flags.includes("\\Seen") ? [] : ["\\Seen"];
    await EmailsService.CopyAccountFolderEmails("Work", "Projects", "inbox", []);
    await EmailsService.SendEmail("Work", { subject: "hi", to: [{ name: "", email: "x@y.example" }] });
    const sync = await EmailsService.SyncAccountFolderEmails("Work", "inbox");
    expect(sync.deletedUids).toEqual([a.uid]);
    expect([...sync.readUids, ...sync.unreadUids]).toEqual([b.uid]);
    expect(sync.emails).toEqual([]);
    // A folder synchronised before its first page reports only later mail.
    expect((await EmailsService.SyncAccountFolderEmails("Work", "archive")).emails).toEqual([]);
    await EmailsService.MoveAccountFolderEmails("Work", "inbox", "archive", [b.uid]);
    expect((await EmailsService.SyncAccountFolderEmails("Work", "archive")).emails.map((e) => e?.subject)).toEqual([b.subject]);
    const sent = await EmailsService.GetAccountFolderEmails("Work", "sent", { reset: true, batchSize: 1 });
    expect(sent.emails[0]?.subject).toBe("hi");
    await expect(EmailsService.SendEmail("Work", { subject: "nobody" })).rejects.toMatchObject({ cause: { accountName: "Work" } });
  });

  it("answers from records written before the first call, with the flags a message has now", async () => {
    const page = async () => (await EmailsService.GetAccountFolderEmails("Work", "inbox", { reset: true, batchSize: 3 })).emails.map((e) => e!);
    const [first] = await page();
    const stored = backend.account("Work")!.folders.get("INBOX")!.messages.get(first.uid)!;
    expect(first.subject).toBe(stored.subject);
    await EmailsService.FlagAccountFolderEmails("Work", "inbox", [first.uid]);
    stored.flags = [...stored.flags.filter((f) => f !== "\\Seen"), "\\Seen"];
    expect((await page())[0].flags.sort()).toEqual(["\\Flagged", "\\Seen"]);
    const found = await EmailsService.FindAccountMessageIDs("Work", [first.messageId]);
    expect(found.map((e) => [e.folderName, e.flags.sort()])).toContainEqual(["inbox", ["\\Flagged", "\\Seen"]]);
  });

  it("fills the batch size and sync interval on save, like the settings service", async () => {
    const settings = await SettingsService.GetSettings();
    settings.system.batchSize = 0;
    settings.system.syncInterval = 0;
    settings.system.undoMS = 0;
    await SettingsService.PutSettings(settings);
    expect(backend.settings.system).toMatchObject({ batchSize: 25, syncInterval: 30000, undoMS: 0 });
  });
});
