// The rebuild of every thread from a big store, timed beside a floor pass
// that puts the same keys in a Map and walks every reference once. The same
// module runs in Node and, bundled, in Chromium (bench/run.ts).

import { Email } from "../src/models/types";
import { ColumnStores } from "../src/stores/columns";
import { MainEmailStore } from "../src/stores/mainEmails";
import type { RequestStore } from "../src/stores/request";
import type { SettingsStore } from "../src/stores/settings";
import { random } from "../src/mock/mail";

export interface Workload {
  name: string;
  messages: Email[];
  /** The median may take at most this long. */
  limitMs: number;
}

const FOLDERS = ["inbox", "sent", "archive", "trash", "Projects"];
const ACCOUNTS = ["Work", "Home"];
const SENDERS = Array.from({ length: 200 }, (_, i) => ({ name: `Person ${i}`, email: `person${i}@example.org` }));
const EXCERPT = "Thanks for the notes - I had a look at the draft and left a few comments inline. ".repeat(3);

function record(account: string, folder: string, uid: number, id: string, refs: string[], subject: string, time: number, rand: () => number) {
  const part = { partID: [1], partStr: "1", type: "text/plain", encoding: "7bit", size: 900, contentID: "", description: "" };
  return Email.createFrom({
    accountName: account,
    folderName: folder,
    uid,
    flags: rand() < 0.7 ? ["\\Seen"] : rand() < 0.5 ? ["\\Flagged"] : [],
    size: 4000,
    date: new Date(time).toISOString(),
    subject,
    excerpt: EXCERPT,
    from: [SENDERS[Math.floor(rand() * SENDERS.length)]],
    to: [SENDERS[0]],
    sender: null,
    cc: null,
    bcc: null,
    replyTo: null,
    messageId: id,
    references: refs,
    parts: [part],
    partText: part,
    partHTML: null,
    partDisplay: part,
  });
}

/**
 * `total` loaded messages in about `threads` threads of two accounts: each
 * reply carries its ancestors (at most the last 20) as References, about a
 * fifth of the generated messages are never loaded (missing parents), one in
 * twenty is also in a second folder, and some singles share a sender and a
 * bracketed subject (for single-sender merging).
 */
export function generateStore(total: number, threads: number, seed = 1): Email[] {
  const rand = random(seed);
  const candidates = Math.round(total / 0.8);
  const out: Email[] = [];
  const uids = new Map<string, number>();
  const nextUid = (account: string, folder: string) => {
    const key = `${account}-${folder}`;
    const uid = (uids.get(key) ?? 0) + 1;
    uids.set(key, uid);
    return uid;
  };
  let made = 0;
  let time = Date.UTC(2026, 0, 1);
  for (let t = 0; made < candidates; t++) {
    const account = ACCOUNTS[t % 2];
    const size = Math.max(1, Math.round(-Math.log(1 - rand()) * (candidates / threads)));
    const topic = rand() < 0.05 ? `[News] issue ${t}` : `Topic ${t % 2000} ${Math.floor(t / 2000)}`;
    const ancestors: string[][] = [];
    for (let i = 0; i < size && made < candidates; i++, made++) {
      const id = `<t${t}-m${i}@example.org>`;
      // Mostly a reply to the latest message, so that long threads carry long References.
      const parent = i === 0 ? -1 : rand() < 0.7 ? i - 1 : Math.floor(rand() * i);
      const refs = parent < 0 ? [] : [...ancestors[parent], `<t${t}-m${parent}@example.org>`].slice(-20);
      ancestors.push(refs);
      time += 60_000;
      if (rand() < 0.2) continue; // never loaded
      const folder = i % 2 === 1 ? "sent" : rand() < 0.9 ? "inbox" : rand() < 0.5 ? "archive" : "Projects";
      const subject = i === 0 ? topic : `Re: ${topic}`;
      out.push(record(account, folder, nextUid(account, folder), id, refs, subject, time, rand));
      if (rand() < 0.05) {
        const copy = rand() < 0.5 ? "trash" : "archive";
        out.push(record(account, copy, nextUid(account, copy), id, refs, subject, time, rand));
      }
    }
  }
  return out;
}

/** A chain of `length` messages, each with the full References of every one before it. */
export function generateChain(length: number): Email[] {
  const rand = random(5);
  const ids = Array.from({ length }, (_, i) => `<chain-${i}@example.org>`);
  return ids.map((id, i) => record("Work", "inbox", i + 1, id, ids.slice(0, i), i === 0 ? "Chain" : "Re: Chain", Date.UTC(2026, 0, 1) + i * 60_000, rand));
}

/** A main store holding the messages, with columns for the usual folders and both groupings on. */
export function buildStore(messages: readonly Email[]): MainEmailStore {
  const settings = {
    props: {
      accounts: ACCOUNTS.map((name) => ({ name })),
      system: { groupThreadsBySubject: true, groupSingleSenderThreads: true },
    },
  } as unknown as SettingsStore;
  const requests = { doFetchRequest: () => Promise.resolve([]), addError: () => {} } as unknown as RequestStore;
  const columns = new ColumnStores();
  for (const folder of FOLDERS) columns.columnStore(folder);
  const store = new MainEmailStore({ settings, requests, columns });
  // The look-ups would ask the back end for the missing parents: not timed here.
  store.findMessageIDs = () => Promise.resolve();
  store.searchReferences = () => Promise.resolve();
  const byFolder = new Map<string, Email[]>();
  for (const m of messages) {
    const key = `${m.accountName}\u0000${m.folderName}`;
    const list = byFolder.get(key);
    if (list) list.push(m);
    else byFolder.set(key, [m]);
  }
  for (const [key, list] of byFolder) {
    const [account, folder] = key.split("\u0000");
    void store.addEmailsToAccountFolder(account, folder, list);
  }
  return store;
}

/** The least any rebuild must do: every key into a Map, every reference looked up once. */
export function floorPass(store: MainEmailStore): number {
  const table = new Map<string, unknown>();
  for (const m of store.emails.values()) table.set(m.accountMessageId, m);
  let found = 0;
  for (const m of store.emails.values()) {
    for (const ref of m.references) if (table.has(ref)) found++;
  }
  return found;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export interface Figure {
  name: string;
  messages: number;
  threads: number;
  medianMs: number;
  floorMs: number;
  limitMs: number;
}

/** Median of `runs` forced rebuilds (logs muted), beside the floor pass's median. */
export function timeRebuild(name: string, messages: Email[], limitMs: number, runs = 9): Figure {
  const log = console.log;
  const warn = console.warn;
  console.log = () => {};
  console.warn = () => {};
  try {
    const store = buildStore(messages);
    const rebuilds: number[] = [];
    const floors: number[] = [];
    store._processEmailChanges({ forceProcess: true }); // warm-up
    for (let i = 0; i < runs; i++) {
      let start = performance.now();
      store._processEmailChanges({ forceProcess: true });
      rebuilds.push(performance.now() - start);
      start = performance.now();
      floorPass(store);
      floors.push(performance.now() - start);
    }
    const hashes = new Set<string>();
    for (const list of store.buildFolderThreads().values()) for (const t of list) hashes.add(t.hash);
    const threads = hashes.size;
    return { name, messages: store.emails.size, threads, medianMs: median(rebuilds), floorMs: median(floors), limitMs };
  } finally {
    console.log = log;
    console.warn = warn;
  }
}

/** Every timed workload of the benchmark. */
export function runTimings(): Figure[] {
  return [
    timeRebuild("10k messages, 3k threads", generateStore(10_000, 3_000), 50),
    timeRebuild("50k messages, 15k threads", generateStore(50_000, 15_000, 2), 300, 5),
    timeRebuild("2,000-message chain, full References", generateChain(2_000), 500, 5),
  ];
}

/** Keeps a store of `total` messages, rebuilt once, alive until released. */
export function holdStore(total: number): { release(): void; size: number } {
  const log = console.log;
  console.log = () => {};
  let store: MainEmailStore | null = buildStore(generateStore(total, Math.round(total * 0.3), 3));
  store._processEmailChanges({ forceProcess: true });
  console.log = log;
  return {
    size: store.emails.size,
    release() {
      store = null;
    },
  };
}

export function formatFigure(where: string, f: Figure): string {
  const verdict = f.medianMs <= f.limitMs ? "ok" : "OVER";
  return (
    `${where}: ${f.name}: ${f.messages} stored in ${f.threads} threads, rebuild median ${f.medianMs.toFixed(2)} ms ` +
    `(floor pass ${f.floorMs.toFixed(2)} ms, x${(f.medianMs / f.floorMs).toFixed(1)}; limit ${f.limitMs} ms) ${verdict}`
  );
}
