import { describe, expect, it } from "vitest";
import type { FetchPartsMap, FetchPartsResp } from "../models/emails";
import type { Address } from "../models/types";
import { summariseThread } from "../threading/summary";
import { email } from "../testing/emails";
import { ColumnStores } from "./columns";
import type { EmailThread, StoredEmail } from "./emails";
import { RequestStore } from "./request";
import { FAILED_TO_LOAD, ThreadStore } from "./thread";

interface Pending {
  account: string;
  folder: string;
  parts: FetchPartsMap;
  resolve: (r: FetchPartsResp) => void;
  reject: (e: unknown) => void;
}

function kit(allowed: (a: Address) => boolean | Promise<boolean> = () => false) {
  const pending: Pending[] = [];
  const asked: Address[][] = [];
  const requests = new RequestStore();
  const columns = new ColumnStores();
  const store = new ThreadStore({
    columns,
    currentColumns: () => ["inbox", "sent"],
    requests,
    contacts: {
      async shouldSendersShowImages(addresses) {
        asked.push(addresses);
        const out: Record<string, boolean> = {};
        for (const a of addresses) out[a.email + a.name] = await allowed(a);
        return out;
      },
    },
    fetchParts: (account, folder, parts) => new Promise((resolve, reject) => pending.push({ account, folder, parts, resolve, reject })),
  });
  return { store, pending, requests, columns, asked };
}

function stored(over: Partial<StoredEmail> & { uid: number; folders: Record<string, number> }): StoredEmail {
  const base = email({ account: over.accountName ?? "Work", uid: over.uid, id: `<m${over.uid}@x>` });
  return { ...base, accountMessageId: `Work-<m${over.uid}@x>`, originalReferences: [], ...over, folderUids: over.folders } as StoredEmail;
}

function thread(messages: StoredEmail[]): EmailThread {
  return summariseThread(messages) as EmailThread;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const part = (data: string, trusted = false) => ({ partID: [1], partStr: "1", type: "text/html", encoding: "", size: 1, contentID: "", description: "", data, trusted });

describe("threadStore", () => {
  it("fetches one request per account and first folder, orders oldest first and decides images per message", async () => {
    const alice = { name: "Alice", email: "alice@x" };
    const bob = { name: "Bob", email: "bob@x" };
    const { store, pending, columns, asked } = kit((a) => a.email === "alice@x");
    const a = stored({ uid: 1, folders: { inbox: 1, archive: 7 }, from: [alice], date: "2026-01-03T00:00:00Z" });
    const b = stored({ uid: 2, folders: { sent: 2 }, from: [alice, bob], date: "2026-01-01T00:00:00Z" });
    const c = stored({ uid: 3, folders: { inbox: 3 }, from: [], date: "2026-01-02T00:00:00Z" });
    const d = stored({ uid: 4, accountName: "Personal", folders: { inbox: 4 }, from: [alice], date: "2026-01-04T00:00:00Z" });
    const done = store.open("inbox", thread([d, a, c, b]), null);
    expect(columns.columnStore("inbox").props).toMatchObject({ hidden: false, open: true });
    expect(columns.columnStore("sent").props).toMatchObject({ hidden: true, open: false });
    await flush();
    // Alice sends three of the messages: she is asked about once.
    expect(asked).toEqual([[alice, bob]]);
    const request = (account: string, folder: string) => pending.find((p) => p.account === account && p.folder === folder)!;
    expect(pending.map((p) => [p.account, p.folder, Object.keys(p.parts)]).sort()).toEqual([
      ["Personal", "inbox", ["4"]],
      ["Work", "inbox", ["1", "3"]],
      ["Work", "sent", ["2"]],
    ]);
    expect(store.props.fetching).toBe(true);
    request("Work", "inbox").resolve({ "1": part("<p>a</p>", true), "3": part("<p>c</p>") });
    request("Work", "sent").resolve({ "2": null });
    request("Personal", "inbox").resolve({ "4": part("<p>d</p>") });
    await done;
    expect(store.props.fetching).toBe(false);
    expect(store.props.messages!.map((m) => [m.uid, m.body, m.trusted, m.showImages])).toEqual([
      [2, "", false, false], // one of two senders not allowed
      [3, "<p>c</p>", false, false], // no sender: no images
      [1, "<p>a</p>", true, true],
      [4, "<p>d</p>", false, true],
    ]);
  });

  it("shows a failed request's messages as failed, records it, and still opens", async () => {
    const { store, pending, requests } = kit();
    const done = store.open("inbox", thread([stored({ uid: 1, folders: { inbox: 1 } })]), null);
    await flush();
    pending[0].reject(new Error("imap: connection reset"));
    await done;
    expect(store.props.messages!.map((m) => [m.body, m.trusted])).toEqual([[FAILED_TO_LOAD, false]]);
    expect(requests.props.requestErrors.map((e) => [e.action, e.message])).toEqual([["Failed to load threads", "imap: connection reset"]]);
  });

  it("blocks images when the sender look-up fails", async () => {
    const { store, pending, requests } = kit(() => Promise.reject(new Error("locked")));
    const done = store.open("inbox", thread([stored({ uid: 1, folders: { inbox: 1 } })]), null);
    await flush();
    pending[0].resolve({ "1": part("x") });
    await done;
    expect(store.props.messages!.map((m) => m.showImages)).toEqual([false]);
    expect(requests.props.requestErrors.map((e) => e.action)).toEqual(["Failed to get folder email parts"]);
  });

  it("ignores results that arrive after the thread closed or another opened", async () => {
    const { store, pending, columns } = kit();
    let closed = 0;
    const first = store.open("inbox", thread([stored({ uid: 1, folders: { inbox: 1 } })]), () => closed++);
    await flush();
    const second = store.open("sent", thread([stored({ uid: 2, folders: { sent: 2 } })]), null);
    expect(closed).toBe(1);
    await flush();
    // The second thread's parts arrive first, the first's late.
    pending[1].resolve({ "2": part("second") });
    await second;
    pending[0].resolve({ "1": part("first") });
    await first;
    expect(store.props.messages!.map((m) => m.body)).toEqual(["second"]);

    const third = store.loadThread(store.props.thread!);
    store.close();
    pending[2].resolve({ "2": part("late") });
    await third;
    expect(store.props).toMatchObject({ thread: null, messages: null, fetching: false });
    expect(columns.columnStore("inbox").props).toMatchObject({ hidden: false, open: false });
    expect(columns.columnStore("sent").props).toMatchObject({ hidden: false, open: false });
  });

  it("opens unread messages and the newest, and keeps each message's state through reloads and into the next opening's rule", async () => {
    const { store, pending } = kit();
    const unread = (uid: number, date: string) => stored({ uid, folders: { inbox: uid }, flags: [], date });
    const a = stored({ uid: 1, folders: { inbox: 1 }, date: "2026-01-01T00:00:00Z" });
    const b = unread(2, "2026-01-02T00:00:00Z");
    const c = stored({ uid: 3, folders: { inbox: 3 }, date: "2026-01-03T00:00:00Z" });
    const answer = async (done: Promise<void>) => {
      await flush();
      const p = pending[pending.length - 1];
      p.resolve(Object.fromEntries(Object.keys(p.parts).map((uid) => [uid, part(uid)])));
      await done;
    };
    const states = () => store.props.messages!.map((m) => [m.uid, store.isMessageOpen(m)]);
    await answer(store.open("inbox", thread([a, b, c]), null));
    expect(states()).toEqual([[1, false], [2, true], [3, true]]);

    // The reader closes the newest and opens the oldest; meanwhile the
    // unread one was marked read and a newer message joined the thread.
    store.setMessageOpen(c, false);
    store.setMessageOpen(a, true);
    const read = { ...b, flags: ["\\Seen"] };
    const d = stored({ uid: 4, folders: { inbox: 4 }, date: "2026-01-04T00:00:00Z" });
    // An unread reply joins too, and is marked read while its part loads.
    const e = unread(5, "2026-01-01T12:00:00Z");
    const reloaded = store.reload(thread([a, read, c, d, e]));
    e.flags.push("\\Seen");
    await answer(reloaded);
    expect(states()).toEqual([[1, true], [5, true], [2, true], [3, false], [4, true]]);

    // A thread opened again starts from the rule.
    await answer(store.open("inbox", thread([a, read, c, d, e]), null));
    expect(states()).toEqual([[1, false], [5, false], [2, false], [3, false], [4, true]]);
  });
});
