import { debounce } from "lodash-es";
import { startTransition, useEffect, useState } from "react";
import { SPECIAL_FOLDERS } from "../../stores/emails";
import { messageTime, type SummarisedMessage, type Thread } from "../../threading/summary";

/** Scroll events of a column's list are handled at most once per this many ms. */
export const SCROLL_DEBOUNCE_MS = 1000;
/** Past this share of the list's height a scroll pages every account. */
export const BOTTOM_SHARE = 0.8;

export interface ScrollMetrics {
  scrollTop: number;
  clientHeight: number;
  scrollHeight: number;
}

/**
 * What one handled scroll event does: scrolling up (or not moving) only
 * remembers the position; scrolling down pages, every account once the view
 * reaches the last fifth of the list.
 */
export function scrollStep(lastScrollTop: number, m: ScrollMetrics): { scrollTop: number; page: null | { atBottom: boolean } } {
  if (m.scrollTop <= lastScrollTop) return { scrollTop: m.scrollTop, page: null };
  return { scrollTop: m.scrollTop, page: { atBottom: m.scrollTop + m.clientHeight >= BOTTOM_SHARE * m.scrollHeight } };
}

export interface ColumnScrollHandler {
  /** Call on every scroll event of the list, with the list element (read when the event is handled). */
  onScroll(list: ScrollMetrics): void;
  cancel(): void;
}

/** A column list's scroll handler: at most one handled event per second, each calling `page` when scrolling down. */
export function createColumnScrollHandler(page: (atBottom: boolean) => void): ColumnScrollHandler {
  let lastScrollTop = 0;
  const handle = (list: ScrollMetrics) => {
    const step = scrollStep(lastScrollTop, list);
    lastScrollTop = step.scrollTop;
    if (step.page) page(step.page.atBottom);
  };
  const debounced = debounce(handle, SCROLL_DEBOUNCE_MS, { maxWait: SCROLL_DEBOUNCE_MS });
  return { onScroll: (list) => debounced(list), cancel: () => debounced.cancel() };
}

export interface ColumnContentInput<M extends SummarisedMessage> {
  folder: string;
  threads: readonly Thread<M>[] | null;
  incomingThreads: readonly Thread<M>[];
  hiddenThreadHashes: ReadonlySet<string>;
  /** The settings' current account; empty or null for all accounts. */
  currentAccount: string | null;
  currentColumns: readonly string[];
}

/**
 * The threads a column shows: those of the current account (by their newest
 * message), in a special folder without the threads that a custom column on
 * show holds, without hidden ones, with the incoming copies, newest first.
 */
export function columnThreads<M extends SummarisedMessage>(input: ColumnContentInput<M>): Thread<M>[] {
  const { folder, currentAccount } = input;
  const customColumns = new Set(input.currentColumns.filter((c) => !SPECIAL_FOLDERS.has(c)));
  const special = SPECIAL_FOLDERS.has(folder);
  const kept = (input.threads ?? []).filter((thread) => {
    if (currentAccount && thread[0]?.accountName !== currentAccount) return false;
    if (special && thread.allFolderNames.some((f) => customColumns.has(f))) return false;
    return !input.hiddenThreadHashes.has(thread.hash);
  });
  const all = [...kept, ...input.incomingThreads];
  // Each date read once, not twice per comparison: a column sorts its
  // thousand threads at every render. Equal dates keep their order.
  const times = all.map((thread) => (thread.length > 0 ? messageTime(thread[0]) : 0));
  const order = all.map((_, i) => i);
  order.sort((a, b) => times[b] - times[a] || a - b);
  return order.map((i) => all[i]);
}

/** An item's height with its margin, in px. */
export const ITEM_PITCH = 142;
/**
 * The items a column mounts in its first render: those the window shows, and
 * one more. Every one of them is laid out and painted in the first frame.
 */
export function firstItems(viewHeight = typeof window === "undefined" ? 0 : window.innerHeight): number {
  return Math.max(1, Math.ceil(viewHeight / ITEM_PITCH) + 1);
}
/**
 * The items each later step adds, until the column holds every thread. The
 * render of a step is time-sliced, but not its commit, nor the style of the
 * new items and their viewport checks in the next frame, all of which grow
 * with the step: with four columns stepping together, 25 each keeps a frame
 * short.
 */
export const MOUNT_STEP = 25;

/**
 * How many of a column's threads to mount now. A column of a thousand
 * threads mounted at once keeps the page busy for a long while before its
 * first item shows: the first screenful comes at once and the rest follows
 * in steps, each an interruptible (time-sliced) render, until every item is
 * in the document. Items are never taken out again (no virtualising: keys,
 * selection and drag and drop see every item); a list that grows later, or
 * that shrank first, grows in steps too.
 */
export function useMountedCount(total: number): number {
  const [first] = useState(firstItems);
  const [limit, setLimit] = useState(first);
  // A list that shrank (emptied, or narrowed to one account) grows again
  // from there in steps.
  const floor = Math.max(total, first);
  if (limit > floor) setLimit(floor);
  useEffect(() => {
    if (limit < total) startTransition(() => setLimit((n) => n + MOUNT_STEP));
  }, [limit, total]);
  return Math.min(limit, total);
}
