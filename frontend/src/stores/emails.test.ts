import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../mock/backend";
import { random, type MockMessage } from "../mock/mail";
import type { Email } from "../models/types";
import { email, makeEmailStore, type EmailFixture } from "../testing/emails";
import { connectMock } from "../testing/page";
import type { Thread } from "../threading/summary";
import { PROCESS_DEBOUNCE_MS, type EmailThread } from "./emails";

let backend: MockBackend;
beforeEach(() => {
  backend = connectMock();
});
afterEach(() => {
  vi.useRealTimers();
});

const ids = (threads: Thread[] | null) => (threads ?? []).map((t) => t.map((m) => (m as EmailThread[number]).accountMessageId));

/** Merges fixtures per account and folder, in order, and rebuilds at once. */
function load(kit: ReturnType<typeof makeEmailStore>, fixtures: EmailFixture[]) {
  for (const f of fixtures) void kit.store.addEmailsToAccountFolder(f.account ?? "Work", f.folder ?? "inbox", [email(f)]);
  kit.store._processEmailChanges();
}

describe("merging and removing", () => {
  it("holds one Message-ID of two folders once, listed in both columns", () => {
    const kit = makeEmailStore({ folders: ["inbox", "sent"] });
    load(kit, [
      { uid: 7, id: "<a@x>", subject: "Plan", flags: [] },
      { uid: 3, id: "<a@x>", folder: "sent", subject: "changed", flags: ["\\Seen"] },
    ]);
    const stored = kit.store.emails.get("Work-<a@x>")!;
    expect(kit.store.emails.size).toBe(1);
    expect({ ...stored.folderUids }).toEqual({ inbox: 7, sent: 3 });
    // The first record stays: a copy from another folder only adds its UID.
    expect([stored.subject, stored.flags]).toEqual(["Plan", []]);
    expect(kit.store.getEmailFromAccountFolder("Work", "sent", 3)).toBe(stored);
    for (const folder of ["inbox", "sent"]) {
      const [thread] = kit.columns.columnStore(folder).props.threads!;
      expect([thread.allFolderNames, thread.archived, thread.unread]).toEqual([["inbox", "sent"], false, true]);
    }
  });

  it("keeps the same Message-ID of two accounts apart and prefixes references", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    load(kit, [
      { uid: 1, id: "<a@x>" },
      { uid: 1, id: "<a@x>", account: "Home" },
      { uid: 2, id: "<b@x>", account: "Home", refs: ["<a@x>"] },
    ]);
    const b = kit.store.emails.get("Home-<b@x>")!;
    expect([b.references, b.originalReferences]).toEqual([["Home-<a@x>"], ["<a@x>"]]);
    expect([...kit.store.referencedMessageIDs]).toEqual(["Home-<a@x>"]);
    expect(ids(kit.columns.columnStore("inbox").props.threads).sort()).toEqual([["Home-<b@x>", "Home-<a@x>"], ["Work-<a@x>"]]);
  });

  it("keys a message without Message-ID by folder and UID, with a warning, and threads it alone", () => {
    const warn = vi.spyOn(console, "warn");
    const kit = makeEmailStore({ folders: ["inbox"] });
    load(kit, [{ uid: 42, subject: "x" }, { uid: 43, id: "<b@x>", refs: [""] }]);
    expect([...kit.store.emails.keys()]).toEqual(["Work-folder-inbox-42", "Work-<b@x>"]);
    expect(warn.mock.calls[0][0]).toBe("Email with no message ID!");
    expect(ids(kit.columns.columnStore("inbox").props.threads)).toContainEqual(["Work-folder-inbox-42"]);
  });

  it("removes a folder from a message and the message with its last folder", () => {
    const warn = vi.spyOn(console, "warn");
    const kit = makeEmailStore();
    load(kit, [
      { uid: 7, id: "<a@x>" },
      { uid: 3, id: "<a@x>", folder: "sent" },
    ]);
    kit.store.deleteEmailsFromAccountFolder("Work", "inbox", [7, 8]);
    expect(warn).toHaveBeenCalledWith("Email not found - already deleted?: Work/inbox/8!");
    expect({ ...kit.store.emails.get("Work-<a@x>")!.folderUids }).toEqual({ sent: 3 });
    expect(kit.store.getEmailFromAccountFolder("Work", "inbox", 7)).toBeUndefined();
    kit.store.deleteEmailsFromAccountFolder("Work", "sent", [3]);
    expect(kit.store.emails.size).toBe(0);
  });

  it("keeps a folder on a message while another UID of it there still maps to it", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    load(kit, [
      { uid: 5, id: "<dup@x>" },
      { uid: 9, id: "<dup@x>" },
    ]);
    const stored = kit.store.emails.get("Work-<dup@x>")!;
    expect(stored.folderUids.inbox).toBe(9);
    kit.store.deleteEmailsFromAccountFolder("Work", "inbox", [9]);
    expect(stored.folderUids.inbox).toBe(5);
    expect(kit.store.getEmailFromAccountFolder("Work", "inbox", 5)).toBe(stored);
    kit.store._processEmailChanges();
    expect(ids(kit.columns.columnStore("inbox").props.threads)).toEqual([["Work-<dup@x>"]]);
    kit.store.deleteEmailsFromAccountFolder("Work", "inbox", [5]);
    expect(kit.store.emails.size).toBe(0);
  });

  it("takes a UID given to another message away from the message that had it", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    load(kit, [
      { uid: 1, id: "<old@x>" },
      { uid: 2, id: "<kept@x>" },
      { uid: 2, id: "<kept@x>", folder: "sent" },
      { uid: 1, id: "<new@x>" },
      { uid: 2, id: "<other@x>" },
    ]);
    expect([...kit.store.emails.keys()]).toEqual(["Work-<kept@x>", "Work-<new@x>", "Work-<other@x>"]);
    expect({ ...kit.store.emails.get("Work-<kept@x>")!.folderUids }).toEqual({ sent: 2 });
    expect(ids(kit.columns.columnStore("inbox").props.threads).sort()).toEqual([["Work-<new@x>"], ["Work-<other@x>"]]);
  });

  it("keeps a folder named __proto__ as an ordinary folder", () => {
    const kit = makeEmailStore({ folders: ["__proto__"] });
    load(kit, [
      { uid: 1, id: "<a@x>" },
      { uid: 2, id: "<a@x>", folder: "__proto__" },
    ]);
    const stored = kit.store.emails.get("Work-<a@x>")!;
    expect(Object.keys(stored.folderUids)).toEqual(["inbox", "__proto__"]);
    expect(Object.getPrototypeOf(stored.folderUids)).toBe(Object.prototype);
    expect(kit.columns.columnStore("__proto__").props.threads![0].allFolderNames).toEqual(["__proto__", "inbox"]);
    kit.store.deleteEmailsFromAccountFolder("Work", "__proto__", [2]);
    expect(Object.keys(stored.folderUids)).toEqual(["inbox"]);
  });

  it("marks loaded messages read by UID and skips UIDs not loaded", () => {
    const log = vi.spyOn(console, "log");
    const kit = makeEmailStore();
    load(kit, [{ uid: 1, id: "<a@x>", flags: [] }, { uid: 2, id: "<b@x>", flags: ["\\Seen"] }]);
    kit.store.setEmailsReadByUid("Work", "inbox", [1, 2, 99]);
    kit.store.setEmailsReadByUid("Work", "Nowhere", [1]);
    expect(kit.store.emails.get("Work-<a@x>")!.flags).toEqual(["\\Seen"]);
    expect(kit.store.emails.get("Work-<b@x>")!.flags).toEqual(["\\Seen"]);
    expect(log).toHaveBeenCalledWith("Marking 2 emails as read");
    expect(log).toHaveBeenCalledWith("Marking 0 emails as read");
  });

  it("resets its data and lists the settings' accounts", () => {
    const kit = makeEmailStore({ accounts: ["B", "A"] });
    load(kit, [{ uid: 1, id: "<a@x>", refs: ["<r@x>"] }]);
    kit.store.setMetaForAccountFolder("Work", "inbox", { count: 3 });
    kit.store.reset();
    expect([kit.store.emails.size, kit.store.accountFolderUidToEmail.size, kit.store.meta.size, kit.store.referencedMessageIDs.size]).toEqual([
      0, 0, 0, 0,
    ]);
    expect(kit.store.getAccountKeys()).toEqual(["B", "A"]);
  });
});

describe("an account leaving the settings", () => {
  it("takes its messages, counts, look-up keys and first-page marks from the store and the columns", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    load(kit, [
      { uid: 1, id: "<a@x>", refs: ["<r@x>"] },
      { uid: 1, id: "<a@x>", account: "Home" },
      { uid: 2, id: "<b@x>", account: "Home", refs: ["<a@x>"] },
    ]);
    for (const account of ["Work", "Home"]) {
      kit.store.setMetaForAccountFolder(account, "inbox", { count: 5 });
      kit.columns.columnMetaStore("inbox").setAccountMeta(account, 5);
    }
    kit.store.initializedFolders.set("inbox", new Set(["Work", "Home"]));

    kit.settings.props.accounts = kit.settings.props.accounts.filter((a) => a.name !== "Home");
    kit.store.keepAccounts(["Work"]);
    kit.store._processEmailChanges({ forceProcess: true });
    expect([...kit.store.emails.keys()]).toEqual(["Work-<a@x>"]);
    expect([...kit.store.accountFolderUidToEmail.keys()]).toEqual(["Work-inbox"]);
    expect([...kit.store.meta.get("inbox")!.keys()]).toEqual(["Work"]);
    expect(kit.columns.columnMetaStore("inbox").props.counts).toEqual({ Work: 5 });
    expect([...kit.store.referencedMessageIDs]).toEqual(["Work-<r@x>"]);
    expect([...kit.store.initializedFolders.get("inbox")!]).toEqual(["Work"]);
    expect(ids(kit.columns.columnStore("inbox").props.threads!)).toEqual([["Work-<a@x>"]]);
  });
});

describe("rebuilding into the columns", () => {
  it("shows in the trash column only the trashed messages of a thread", () => {
    const kit = makeEmailStore({ folders: ["inbox", "trash"] });
    load(kit, [
      { uid: 1, id: "<a@x>", date: "2026-01-01T00:00:00Z" },
      { uid: 4, id: "<b@x>", folder: "trash", refs: ["<a@x>"], date: "2026-01-02T00:00:00Z" },
    ]);
    const [inbox] = kit.columns.columnStore("inbox").props.threads!;
    const [trash] = kit.columns.columnStore("trash").props.threads!;
    expect(ids([inbox])).toEqual([["Work-<b@x>", "Work-<a@x>"]]);
    expect([ids([trash]), trash.hash, trash.allFolderNames]).toEqual([[["Work-<b@x>"]], "Work-<b@x>", ["trash"]]);
  });

  it("groups by subject and merges single-sender threads when the settings say so", () => {
    const kit = makeEmailStore({ folders: ["inbox"], bySubject: true, singleSender: true });
    load(kit, [
      { uid: 1, id: "<p@x>", subject: "Plan", date: "2026-01-01T00:00:00Z" },
      { uid: 2, id: "<r@x>", subject: "Re: Plan", date: "2026-01-02T00:00:00Z" },
      { uid: 3, id: "<n1@x>", subject: "[News] a", date: "2026-01-03T00:00:00Z" },
      { uid: 4, id: "<n2@x>", subject: "[News] b", date: "2026-01-05T00:00:00Z" },
      { uid: 5, id: "<n3@x>", subject: "[News] c", date: "2026-01-04T00:00:00Z" },
    ]);
    const threads = kit.columns.columnStore("inbox").props.threads!;
    expect(ids(threads)).toEqual([["Work-<r@x>", "Work-<p@x>"], ["Work-<n2@x>", "Work-<n3@x>", "Work-<n1@x>"]]);
    expect([threads[1].hash, threads[1].mergedThreads]).toEqual(["Work-<n2@x>", 3]);
  });

  it("copies the folder's meta counts to the column meta store and logs both timings", () => {
    const log = vi.spyOn(console, "log");
    const kit = makeEmailStore({ folders: ["inbox", "Projects"] });
    kit.store.setMetaForAccountFolder("Work", "inbox", { count: 12 });
    kit.store.setMetaForAccountFolder("Home", "inbox", { count: 3 });
    kit.store._processEmailChanges();
    expect(kit.columns.columnMetaStore("inbox").props.counts).toEqual({ Work: 12, Home: 3 });
    expect(kit.columns.columnStore("Projects").props.threads).toEqual([]);
    const lines = log.mock.calls.map((c) => String(c[0]));
    expect(lines).toContain("(re)Processing 0 emails (forceProcess=false)");
    expect(lines.some((l) => /^0 Emails processed in \d+\.\d\dms and rendered in \d+\.\d\dms$/.test(l))).toBe(true);
  });

  it("does nothing while the store is not active", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    kit.store.active = false;
    load(kit, [{ uid: 1, id: "<a@x>" }]);
    expect(kit.columns.columnStore("inbox").props.threads).toEqual([]);
  });

  it("leaves a column alone when its threads keep their hashes and marks, unless forced", () => {
    const kit = makeEmailStore({ folders: ["inbox"] });
    const column = kit.columns.columnStore("inbox");
    const view = { setState: vi.fn() };
    column.subscribe(view, ["threads"]);
    load(kit, [{ uid: 1, id: "<a@x>", date: "2026-01-01T00:00:00Z" }]);
    const shown = column.props.threads;
    // A reply with the same summary (older, read, not starred) is not shown.
    load(kit, [{ uid: 2, id: "<b@x>", refs: ["<a@x>"], date: "2026-01-01T00:00:00Z" }]);
    expect(column.props.threads).toBe(shown);
    load(kit, [{ uid: 3, id: "<c@x>", refs: ["<a@x>"], flags: [] }]);
    expect(column.props.threads![0].unread).toBe(true);
    const unread = column.props.threads;
    kit.store._processEmailChanges({ forceProcess: true });
    expect(column.props.threads).not.toBe(unread);
    expect(view.setState).toHaveBeenCalledTimes(3);
  });
});

describe("processEmailChanges", () => {
  it("rebuilds once, 250 ms after the last of a burst, forced when any call was", () => {
    vi.useFakeTimers();
    const kit = makeEmailStore({ folders: ["inbox"] });
    const rebuild = vi.spyOn(kit.store, "_processEmailChanges");
    for (let i = 0; i < 10; i++) {
      void kit.store.addEmailsToAccountFolder("Work", "inbox", [email({ uid: i + 1, id: `<m${i}@x>` })]);
      kit.store.processEmailChanges({ forceProcess: i === 4 });
      vi.advanceTimersByTime(20);
    }
    // The last call was at 180 ms; nothing runs until 430 ms.
    vi.advanceTimersByTime(PROCESS_DEBOUNCE_MS - 21);
    expect(rebuild).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(rebuild.mock.calls).toEqual([[{ forceProcess: true }]]);
    expect(kit.columns.columnStore("inbox").props.threads).toHaveLength(10);

    kit.store.processEmailChanges();
    vi.advanceTimersByTime(PROCESS_DEBOUNCE_MS);
    expect(rebuild.mock.calls[1]).toEqual([{ forceProcess: false }]);
  });

  it("forces every column when one call of the burst asked for it", () => {
    vi.useFakeTimers();
    const kit = makeEmailStore({ folders: ["inbox", "sent", "Projects"] });
    load(kit, [{ uid: 1, id: "<a@x>" }, { uid: 1, id: "<b@x>", folder: "sent" }]);
    const views = ["inbox", "sent", "Projects"].map((folder) => {
      const view = { setState: vi.fn() };
      kit.columns.columnStore(folder).subscribe(view, ["threads"]);
      return view;
    });
    kit.store.processEmailChanges();
    vi.advanceTimersByTime(PROCESS_DEBOUNCE_MS);
    expect(views.map((v) => v.setState.mock.calls.length)).toEqual([0, 0, 0]);
    kit.store.processEmailChanges();
    kit.store.processEmailChanges({ forceProcess: true });
    kit.store.processEmailChanges();
    vi.advanceTimersByTime(PROCESS_DEBOUNCE_MS);
    expect(views.map((v) => v.setState.mock.calls.length)).toEqual([1, 1, 1]);
  });
});

describe("look-ups", () => {
  const work = () => backend.account("Work")!;
  const folderMessages = (server: string) => [...work().folders.get(server)!.messages.values()];
  const received = (m: MockMessage, folder: string): Email => email({ uid: m.uid, folder, id: m.messageId, refs: m.references ?? [], date: m.date });

  it("asks for the missing referenced IDs in one call per batch and threads what it finds", async () => {
    const kit = makeEmailStore({ folders: ["inbox", "sent"] });
    const replies = folderMessages("INBOX").filter((m) => (m.references ?? []).length >= 2).slice(0, 2);
    expect(replies).toHaveLength(2);
    const process = vi.spyOn(kit.store, "processEmailChanges");

    const done = kit.store.addEmailsToAccountFolder("Work", "inbox", replies.map((m) => received(m, "inbox")));
    const own = new Set(replies.map((m) => m.messageId));
    const wanted = [...new Set(replies.flatMap((m) => m.references!))].filter((id) => !own.has(id));
    await done;
    const calls = backend.callsOf("EmailsService.FindAccountMessageIDs");
    expect(calls[0].args).toEqual(["Work", wanted]);
    expect(kit.requests.props.requestErrors).toEqual([]);
    for (const id of wanted) expect(kit.store.emails.has(`Work-${id}`)).toBe(true);
    expect(process).toHaveBeenCalled();

    kit.store._processEmailChanges();
    const threads = kit.columns.columnStore("inbox").props.threads!;
    for (const reply of replies) {
      const thread = threads.find((t) => t.some((m) => (m as EmailThread[number]).messageId === reply.messageId))!;
      expect(thread.length).toBeGreaterThan(reply.references!.length);
    }
  });

  it.each([
    { loadedMeanwhile: false, rebuilds: 1 },
    { loadedMeanwhile: true, rebuilds: 0 },
  ])("asks for a rebuild after a look-up only when it found something new (parents loaded meanwhile: $loadedMeanwhile)", async ({ loadedMeanwhile, rebuilds }) => {
    const kit = makeEmailStore({ folders: ["inbox", "sent"] });
    const reply = folderMessages("INBOX").find((m) => (m.references ?? []).length >= 2)!;
    const process = vi.spyOn(kit.store, "processEmailChanges");
    const done = kit.store.addEmailsToAccountFolder("Work", "inbox", [received(reply, "inbox")]);
    if (loadedMeanwhile) {
      // Another folder's page brings the parents while the look-up runs.
      for (const [server, alias] of [["INBOX", "inbox"], ["Sent", "sent"], ["Archive", "archive"]]) {
        const parents = folderMessages(server).filter((m) => reply.references!.includes(m.messageId));
        if (parents.length > 0) void kit.store.addEmailsToAccountFolder("Work", alias, parents.map((m) => received(m, alias)));
      }
    }
    await done;
    expect(backend.callsOf("EmailsService.FindAccountMessageIDs")).toHaveLength(1);
    expect(process).toHaveBeenCalledTimes(rebuilds);
    for (const id of reply.references!) expect(kit.store.emails.has(`Work-${id}`)).toBe(true);
  });

  it("searches replies to unreferenced messages of custom folders only", async () => {
    const kit = makeEmailStore({ folders: ["Projects"] });
    const projects = folderMessages("Projects");
    const top = projects.find((m) => !m.references && projects.concat(folderMessages("Sent")).some((r) => r.references?.includes(m.messageId)))!;
    await kit.store.addEmailsToAccountFolder("Work", "inbox", [received(folderMessages("INBOX").find((m) => !m.references)!, "inbox")]);
    expect(backend.callsOf("EmailsService.SearchAccountReferences")).toEqual([]);

    await kit.store.addEmailsToAccountFolder("Work", "Projects", [received(top, "Projects")]);
    const [first] = backend.callsOf("EmailsService.SearchAccountReferences");
    expect(first.args).toEqual(["Work", [{ reference: top.messageId, sentSince: top.date }]]);
    const replies = [...kit.store.emails.values()].filter((m) => m.originalReferences.includes(top.messageId));
    expect(replies.length).toBeGreaterThan(0);
    for (const r of replies) expect(Object.keys(r.folderUids).length).toBeGreaterThan(0);
    expect(kit.store.referencedMessageIDs.has(`Work-${top.messageId}`)).toBe(true);
  });

  it.each([
    { method: "EmailsService.FindAccountMessageIDs", action: "Failed to find messageIDs", folder: "inbox", refs: ["<gone@x>"] },
    { method: "EmailsService.SearchAccountReferences", action: "Failed to find references", folder: "Projects", refs: [] },
  ])("records a failed $method with its action and leaves the store as it was", async ({ method, action, folder, refs }) => {
    const kit = makeEmailStore();
    backend.fail(method, { message: "connection reset", cause: { error: "connection reset", isNetwork: false, accountName: "Work" } });
    const process = vi.spyOn(kit.store, "processEmailChanges");
    await kit.store.addEmailsToAccountFolder("Work", folder, [email({ uid: 1, id: "<a@x>", folder, refs })]);
    expect(kit.requests.props.requestErrors).toEqual([
      { action, message: "connection reset", accountName: "Work", error: "connection reset" },
    ]);
    expect([...kit.store.emails.keys()]).toEqual(["Work-<a@x>"]);
    expect(process).not.toHaveBeenCalled();
  });

  it("searches no references for a message without Message-ID", async () => {
    const kit = makeEmailStore();
    await kit.store.addEmailsToAccountFolder("Work", "Projects", [email({ uid: 1, folder: "Projects" })]);
    expect(backend.callsOf("EmailsService.SearchAccountReferences")).toEqual([]);
  });
});

describe("random stores", () => {
  const FOLDERS = ["inbox", "sent", "archive", "trash", "Projects"];
  const SUBJECTS = ["Plan", "Re: Plan", "Fwd: Re[2]: Plan", "[News] a", "[News] b", "Lunch", "", "Report"];

  /** Accounts, folders, copies, missing parents, cycles, duplicate IDs in a folder, messages without ID, removals. */
  function randomStore(seed: number, bySubject: boolean, singleSender: boolean) {
    const rand = random(seed);
    const pick = <T>(items: readonly T[]) => items[Math.floor(rand() * items.length)];
    const kit = makeEmailStore({ accounts: ["A", "B"], folders: FOLDERS, bySubject, singleSender });
    const idCount = 60;
    const uids = new Map<string, number>();
    for (let i = 0; i < 150; i++) {
      const account = pick(["A", "B"]);
      const folder = pick(FOLDERS);
      const n = Math.floor(rand() * idCount);
      const refs: string[] = [];
      // Mostly earlier IDs of the same block of six, so that threads form;
      // sometimes any ID (cycles, joined threads) or one never loaded.
      const block = n - (n % 6);
      for (let r = Math.floor(rand() * 5); r > 0; r--) {
        const x = rand();
        if (x < 0.15) refs.push(`<gone${Math.floor(rand() * 5)}@x>`);
        else if (x < 0.25) refs.push(`<m${Math.floor(rand() * idCount)}@x>`);
        else refs.push(`<m${block + Math.floor(rand() * (n - block + 1))}@x>`);
      }
      const key = `${account}-${folder}`;
      const uid = (uids.get(key) ?? 0) + 1;
      uids.set(key, uid);
      const fixture: EmailFixture = {
        account,
        folder,
        uid,
        id: rand() < 0.05 ? "" : `<m${n}@x>`,
        refs,
        subject: pick(SUBJECTS),
        date: rand() < 0.1 ? null : new Date(Date.UTC(2026, 0, 1 + Math.floor(rand() * 20))).toISOString(),
        flags: rand() < 0.5 ? ["\\Seen"] : [],
        from: [{ name: "", email: pick(["ada@x", "bob@x"]) }],
      };
      void kit.store.addEmailsToAccountFolder(account, folder, [email(fixture)]);
      if (rand() < 0.1) kit.store.deleteEmailsFromAccountFolder(account, folder, [Math.ceil(rand() * uid)]);
    }
    return kit;
  }

  it.each([
    [false, false],
    [true, false],
    [false, true],
    [true, true],
  ])("put every message in one thread per folder, never mix accounts, and keep hashes unique (subject %s, sender %s)", (bySubject, singleSender) => {
    for (const level of ["log", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    // Only the generated messages count: the look-ups fail.
    backend.fail("EmailsService.FindAccountMessageIDs", { message: "off" });
    backend.fail("EmailsService.SearchAccountReferences", { message: "off" });
    for (let seed = 1; seed <= 25; seed++) {
      const kit = randomStore(seed, bySubject, singleSender);
      kit.store._processEmailChanges();
      expect(kit.columns.columnStore("inbox").props.threads!.length).toBeGreaterThan(2);
      for (const folder of FOLDERS) {
        const threads = kit.columns.columnStore(folder).props.threads as EmailThread[];
        const seen = new Map<string, number>();
        for (const thread of threads) {
          expect(new Set(thread.map((m) => m.accountName)).size).toBe(1);
          for (const m of thread) seen.set(m.accountMessageId, (seen.get(m.accountMessageId) ?? 0) + 1);
        }
        for (const m of kit.store.emails.values()) {
          if (Object.hasOwn(m.folderUids, folder)) expect(seen.get(m.accountMessageId), `${seed} ${folder} ${m.accountMessageId}`).toBe(1);
        }
        expect([...seen.values()].every((n) => n === 1)).toBe(true);
        expect(new Set(threads.map((t) => t.hash)).size).toBe(threads.length);
      }
    }
  });
});
