import { FLAG_DELETED, FLAG_FLAGGED, FLAG_SEEN, type Address } from "../models/types";

/** What a thread summary reads of a message. */
export interface SummarisedMessage {
  accountMessageId: string;
  accountName: string;
  date: string | null;
  subject: string;
  flags: readonly string[];
  from: readonly Address[];
  folderUids: Record<string, number>;
}

export interface ThreadSummary {
  /** The key of the thread's oldest message: its identity in columns, undo and selection. */
  hash: string;
  /** No message is in "inbox". */
  archived: boolean;
  starred: boolean;
  unread: boolean;
  /** Every message has "\Deleted". */
  deleted: boolean;
  /** Folder names of every message, once each, in code-unit order. */
  allFolderNames: string[];
  /** Flags of every message, once each. */
  allFlags: string[];
  /** Only on a thread made by merging single-sender threads: how many were merged. */
  mergedThreads?: number;
  /** Only on an incoming copy. */
  isIncoming?: boolean;
}

/**
 * A thread: its messages, newest first, carrying its summary. Copying the
 * list (slice, spread) drops the summary.
 */
export type Thread<M extends SummarisedMessage = SummarisedMessage> = M[] & ThreadSummary;

// Dates are parsed once per message object; stored messages keep their date.
const parsedDates = new WeakMap<object, number>();

/** The message's date in ms; a missing or unreadable date counts as the epoch. */
export function messageTime(message: Pick<SummarisedMessage, "date">): number {
  let t = parsedDates.get(message);
  if (t === undefined) {
    t = message.date ? Date.parse(message.date) : 0;
    if (Number.isNaN(t)) t = 0;
    parsedDates.set(message, t);
  }
  return t;
}

/** Newest first, in place; equal dates keep their input order. Each date is read once. */
export function sortNewestFirst<M extends SummarisedMessage>(messages: M[]): M[] {
  const n = messages.length;
  if (n < 2) return messages;
  const times = new Float64Array(n);
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) {
    times[i] = messageTime(messages[i]);
    order[i] = i;
  }
  order.sort((a, b) => times[b] - times[a] || a - b);
  const sorted = order.map((i) => messages[i]);
  for (let i = 0; i < n; i++) messages[i] = sorted[i];
  return messages;
}

/** Orders the messages newest first and makes the list a thread with its summary. */
export function summariseThread<M extends SummarisedMessage>(messages: M[]): Thread<M> {
  const sorted = sortNewestFirst([...messages]);
  const summary = summaryOf(sorted);
  // Set one by one, always in this order: every thread list shares one shape.
  const thread = sorted as Thread<M>;
  thread.hash = summary.hash;
  thread.archived = summary.archived;
  thread.starred = summary.starred;
  thread.unread = summary.unread;
  thread.deleted = summary.deleted;
  thread.allFolderNames = summary.allFolderNames;
  thread.allFlags = summary.allFlags;
  return thread;
}

// Arrays rather than sets: a thread has few folders and flags, and a rebuild
// summarises every thread of the store.
function summaryOf(messages: readonly SummarisedMessage[]): ThreadSummary {
  const folders: string[] = [];
  const flags: string[] = [];
  let starred = false;
  let unread = false;
  let deleted = messages.length > 0;
  for (const m of messages) {
    for (const f in m.folderUids) if (!folders.includes(f)) folders.push(f);
    let seen = false;
    let isDeleted = false;
    for (const flag of m.flags) {
      if (!flags.includes(flag)) flags.push(flag);
      if (flag === FLAG_SEEN) seen = true;
      else if (flag === FLAG_FLAGGED) starred = true;
      else if (flag === FLAG_DELETED) isDeleted = true;
    }
    if (!seen) unread = true;
    if (!isDeleted) deleted = false;
  }
  if (folders.length > 1) folders.sort();
  return {
    hash: messages.length > 0 ? messages[messages.length - 1].accountMessageId : "",
    archived: !folders.includes("inbox"),
    starred,
    unread,
    deleted,
    allFolderNames: folders,
    allFlags: flags,
  };
}

/** The first bracketed part of a subject ("[News]" of "[News] a"), else the whole subject. */
function subjectPart(subject: string): string {
  const open = subject.indexOf("[");
  const close = subject.lastIndexOf("]");
  return open >= 0 && close > open ? subject.slice(open, close + 1) : subject;
}

function singleSenderKey(thread: Thread): string {
  const m = thread[0];
  const senders = m.from.map((a) => a.email).join(",");
  return `${m.accountName}-${senders}-${subjectPart(m.subject)}-${thread.allFolderNames.join(",")}`;
}

/**
 * Merges one folder's single-message threads of one sender, subject part and
 * folder set into one thread each, summarised from its newest member, with
 * the other members' messages after its own. Threads of several messages
 * come first, in their order.
 */
export function mergeSingleSenderThreads<M extends SummarisedMessage>(threads: Thread<M>[]): Thread<M>[] {
  const out: Thread<M>[] = [];
  const groups = new Map<string, Thread<M>[]>();
  for (const thread of threads) {
    if (thread.length > 1) {
      out.push(thread);
      continue;
    }
    const key = singleSenderKey(thread);
    const group = groups.get(key);
    if (group) group.push(thread);
    else groups.set(key, [thread]);
  }
  for (const group of groups.values()) {
    group.sort((a, b) => messageTime(b[0]) - messageTime(a[0]));
    const merged = summariseThread([...group[0]]);
    for (let i = 1; i < group.length; i++) merged.push(...group[i]);
    if (group.length > 1) merged.mergedThreads = group.length;
    out.push(merged);
  }
  return out;
}
