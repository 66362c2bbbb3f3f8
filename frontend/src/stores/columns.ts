import { summariseThread, type Thread, type ThreadSummary } from "../threading/summary";
import { Store } from "./store";
import type { ThreadItemState } from "./itemMarks";
import { log } from "../util/log";

export interface ColumnMetaProps {
  /** Account name to the folder's message count there. */
  counts: Record<string, number>;
  syncCount: number;
  loadCount: number;
  isLoading: boolean;
  isSyncing: boolean;
  /**
   * Whether a page of the folder has reached the column: until one has, an
   * empty column is still loading, not empty. "failed" when the first page
   * failed for every account.
   */
  firstPage: FirstPage;
  /** The folder's running searches, counted apart from its page loads. */
  searchCount: number;
  isSearchRunning: boolean;
}

export type FirstPage = "waiting" | "in" | "failed";

export class ColumnMetaStore extends Store<ColumnMetaProps> {
  constructor(readonly folderName: string) {
    super({
      counts: {},
      syncCount: 0,
      loadCount: 0,
      isLoading: false,
      isSyncing: false,
      firstPage: "waiting",
      searchCount: 0,
      isSearchRunning: false,
    });
  }

  /** The folder's message count in one account, as its last page or sync reported it. */
  setAccountMeta(accountName: string, count: number): void {
    // Every rebuild copies the counts of every column: an unchanged one must
    // not re-render the header.
    if (Object.hasOwn(this.props.counts, accountName) && this.props.counts[accountName] === count) return;
    this.props.counts[accountName] = count;
    this.triggerUpdate(["counts"]);
  }

  /** Forgets the count of an account that left the settings. */
  dropAccountMeta(accountName: string): void {
    if (!Object.hasOwn(this.props.counts, accountName)) return;
    delete this.props.counts[accountName];
    this.triggerUpdate(["counts"]);
  }

  /**
   * Counts the folder's running syncs: raised when one starts, lowered when
   * it ends; the folder is syncing while any runs.
   */
  setSyncing(running: boolean): void {
    this.props.syncCount = Math.max(0, this.props.syncCount + (running ? 1 : -1));
    this.props.isSyncing = this.props.syncCount > 0;
    this.triggerUpdate(["syncCount", "isSyncing"]);
  }

  /** A page came ("in", for good) or every account's first page failed. */
  setFirstPage(state: "in" | "failed"): void {
    if (this.props.firstPage === "in" || this.props.firstPage === state) return;
    this.props.firstPage = state;
    this.triggerUpdate(["firstPage"]);
  }

  /** Counts the folder's running page loads, as setSyncing does for syncs. */
  setLoading(running: boolean): void {
    this.props.loadCount = Math.max(0, this.props.loadCount + (running ? 1 : -1));
    this.props.isLoading = this.props.loadCount > 0;
    this.triggerUpdate(["loadCount", "isLoading"]);
  }

  /**
   * Counts the folder's running searches, as setLoading does for page loads:
   * while searching, they alone say whether more may still come.
   */
  setSearchRunning(running: boolean): void {
    this.props.searchCount = Math.max(0, this.props.searchCount + (running ? 1 : -1));
    this.props.isSearchRunning = this.props.searchCount > 0;
    this.triggerUpdate(["searchCount", "isSearchRunning"]);
  }
}

export interface ColumnProps {
  threads: Thread[] | null;
  incomingThreads: Thread[];
  hidden: boolean;
  open: boolean;
}

/** A thread's marks: the column store owns them, the items only show them. */
export type ThreadMarks = Pick<ThreadSummary, "starred" | "unread" | "archived">;

/**
 * By message key, the marks of the message that the server reported changed
 * since the last rebuild (another client's star, say).
 */
export type ReportedMarks = ReadonlyMap<string, ReadonlySet<keyof ThreadMarks>>;

/** What an action does to a thread's marks, reported by the action when it ends. */
export interface MarkChange {
  done(): void;
  failed(): void;
}

/** The marks an action changes, over the server's marks it began from. */
interface MarkOverlay {
  marks: Partial<ThreadMarks>;
  base: ThreadMarks;
  shown: boolean;
  settled: boolean;
}

function marksOfSummary(thread: ThreadSummary): ThreadMarks {
  return { starred: thread.starred, unread: thread.unread, archived: thread.archived };
}

export class ColumnStore extends Store<ColumnProps> {
  readonly hiddenThreadHashes = new Set<string>();
  /**
   * Item state for thread items that are not on show when an action ends (a
   * hidden thread shown again by an undo): the item takes it when it mounts.
   * Marks are never left here: the item reads them from the store.
   */
  readonly pendingItemStates = new Map<string, Partial<ThreadItemState>>();
  /** By thread hash, the marks of the actions on the thread, oldest first. */
  private readonly overlays = new Map<string, MarkOverlay[]>();
  /** By thread hash, the items to re-render when the thread's marks change. */
  private readonly markWatchers = new Map<string, Set<() => void>>();

  /** The item state left for a thread's item, handed over once to the item that shows it. */
  takePendingItemState(hash: string): Partial<ThreadItemState> | undefined {
    const left = this.pendingItemStates.get(hash);
    this.pendingItemStates.delete(hash);
    return left;
  }

  constructor(readonly folderName: string) {
    super({ threads: [], incomingThreads: [], hidden: false, open: false });
  }

  /** The thread's marks as the column shows them: the server's, under the marks of the actions on it. */
  marksOf(thread: ThreadSummary): ThreadMarks {
    const marks = marksOfSummary(thread);
    for (const overlay of this.overlays.get(thread.hash) ?? []) if (overlay.shown) Object.assign(marks, overlay.marks);
    return marks;
  }

  /**
   * An action begins to change the thread's marks. They show from now on, or
   * once the action is done when `showNow` is false (a star waits for the
   * server's yes). A failed action's marks go, and the server's show again;
   * a done action's marks stay until the thread comes from the server with
   * other marks than those the action began from, or the server reports
   * that mark of one of its messages changed anew (another client undid
   * the star before any rebuild showed it), or the thread leaves the
   * column. A rebuild while the action runs leaves them alone.
   */
  changeMarks(thread: ThreadSummary, marks: Partial<ThreadMarks>, showNow: boolean): MarkChange {
    const hash = thread.hash;
    const overlay: MarkOverlay = { marks, base: marksOfSummary(thread), shown: showNow, settled: false };
    const list = this.overlays.get(hash) ?? [];
    list.push(overlay);
    this.overlays.set(hash, list);
    if (showNow) this.marksChanged(hash);
    return {
      done: () => {
        if (overlay.settled) return;
        overlay.settled = true;
        if (!overlay.shown) {
          overlay.shown = true;
          this.marksChanged(hash);
        }
      },
      failed: () => {
        if (overlay.settled) return;
        overlay.settled = true;
        this.dropOverlays(hash, (o) => o === overlay);
      },
    };
  }

  /** Shows marks that the page itself has made true (a thread read by opening it). */
  showMarks(thread: ThreadSummary, marks: Partial<ThreadMarks>): void {
    this.changeMarks(thread, marks, true).done();
  }

  /** Calls `render` whenever the marks of the thread change; returns the unsubscribe. */
  watchMarks(hash: string, render: () => void): () => void {
    let watchers = this.markWatchers.get(hash);
    if (!watchers) {
      watchers = new Set();
      this.markWatchers.set(hash, watchers);
    }
    watchers.add(render);
    return () => {
      watchers.delete(render);
      if (watchers.size === 0 && this.markWatchers.get(hash) === watchers) this.markWatchers.delete(hash);
    };
  }

  private marksChanged(hash: string): void {
    for (const render of [...(this.markWatchers.get(hash) ?? [])]) render();
  }

  private dropOverlays(hash: string, drop: (overlay: MarkOverlay) => boolean): void {
    const list = this.overlays.get(hash);
    if (!list) return;
    const dropped = list.filter(drop);
    if (dropped.length === 0) return;
    const kept = list.filter((o) => !dropped.includes(o));
    if (kept.length > 0) this.overlays.set(hash, kept);
    else this.overlays.delete(hash);
    if (dropped.some((o) => o.shown)) this.marksChanged(hash);
  }

  /**
   * Fresh threads from the server: a done action's marks go once the server's
   * differ from those it began from (they now show the action, or a later
   * change), once the server reported one of them changed on one of the
   * thread's messages, or once its thread has left the column.
   */
  private settleOverlays(threads: readonly Thread[], reported?: ReportedMarks): void {
    if (this.overlays.size === 0) return;
    const byHash = new Map<string, Thread>();
    for (const thread of threads) byHash.set(thread.hash, thread);
    for (const hash of [...this.overlays.keys()]) {
      const thread = byHash.get(hash);
      this.dropOverlays(hash, (o) => {
        if (!o.settled) return false;
        if (!thread) return true;
        const keys = Object.keys(o.marks) as (keyof ThreadMarks)[];
        if (keys.some((k) => thread[k] !== o.base[k])) return true;
        return reported !== undefined && thread.some((m) => keys.some((k) => reported.get(m.accountMessageId)?.has(k)));
      });
    }
  }

  /**
   * Shows a rebuilt thread list. Unless forced, a list whose threads keep
   * their hashes and their archived, unread and starred marks, position by
   * position, leaves the shown one (and the column's views) alone.
   * A list that does replace the shown one keeps the shown thread objects
   * that are still the same, so that their items are not rendered again.
   * Either way the actions' marks are settled against it (see changeMarks),
   * with the marks the server reported changed since the last rebuild.
   */
  setThreads(threads: Thread[], options: { forceProcess?: boolean; reported?: ReportedMarks } = {}): void {
    const forceProcess = options.forceProcess ?? false;
    const changed = forceProcess || threadsChanged(this.props.threads, threads);
    this.settleOverlays([...threads, ...this.props.incomingThreads], options.reported);
    if (!changed) return;
    this.props.threads = keepSameThreads(this.props.threads, threads);
    this.triggerUpdate(["threads"]);
    log.info(`Set ${threads.length} threads in column: ${this.folderName} (forceProcess=${forceProcess})`);
  }

  /** Lists a locked copy of the thread at once; returns the copy (for its removal). */
  addIncomingThread<T extends Thread>(thread: T): T {
    const copy = incomingCopy(thread);
    this.props.incomingThreads = [...this.props.incomingThreads, copy];
    this.triggerUpdate(["incomingThreads"]);
    return copy;
  }

  removeIncomingThread(copy: Thread): void {
    if (!this.props.incomingThreads.includes(copy)) return;
    this.props.incomingThreads = this.props.incomingThreads.filter((t) => t !== copy);
    this.triggerUpdate(["incomingThreads"]);
  }

  /** Leaves the thread out of the column from its next render on. */
  hideThread(hash: string): void {
    this.hiddenThreadHashes.add(hash);
    this.rerender();
  }

  showThread(hash: string): void {
    if (this.hiddenThreadHashes.delete(hash)) this.rerender();
  }

  /** Renders the column again with the threads it has. */
  rerender(): void {
    this.triggerUpdate(["threads"]);
  }
}

export function incomingHash(hash: string): string {
  return `incoming-${hash}`;
}

/** The copy of a thread that a target column lists, locked, until the move reaches it. */
export function incomingCopy<T extends Thread>(thread: T): T {
  const copy = summariseThread([...thread]) as T;
  copy.hash = incomingHash(thread.hash);
  if (thread.mergedThreads !== undefined) copy.mergedThreads = thread.mergedThreads;
  copy.isIncoming = true;
  return copy;
}

/**
 * The next list with every thread that equals a shown one (same hash, the
 * same message objects in the same order, the same summary) replaced by the
 * shown object. Each rebuild makes new thread objects; the items compare
 * their thread by identity.
 */
function keepSameThreads(shown: Thread[] | null, next: Thread[]): Thread[] {
  if (!shown || shown.length === 0) return next;
  const byHash = new Map<string, Thread>();
  for (const thread of shown) byHash.set(thread.hash, thread);
  return next.map((thread) => {
    const old = byHash.get(thread.hash);
    return old !== undefined && sameThread(old, thread) ? old : thread;
  });
}

function sameThread(a: Thread, b: Thread): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return (
    a.archived === b.archived &&
    a.starred === b.starred &&
    a.unread === b.unread &&
    a.deleted === b.deleted &&
    a.mergedThreads === b.mergedThreads &&
    a.isIncoming === b.isIncoming &&
    sameList(a.allFolderNames, b.allFolderNames) &&
    sameList(a.allFlags, b.allFlags)
  );
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function threadsChanged(shown: Thread[] | null, next: Thread[]): boolean {
  if (shown == null || shown.length !== next.length) return true;
  for (let i = 0; i < next.length; i++) {
    const a = shown[i];
    const b = next[i];
    if (a.hash !== b.hash || a.archived !== b.archived || a.unread !== b.unread || a.starred !== b.starred) return true;
  }
  return false;
}

/**
 * The column stores and column meta stores of a window, by folder name, made
 * on first use and never dropped. The creation order of the column stores is
 * the order in which threads are handed to them.
 */
export class ColumnStores {
  private readonly columns = new Map<string, ColumnStore>();
  private readonly metas = new Map<string, ColumnMetaStore>();

  columnStore(folderName: string): ColumnStore {
    let store = this.columns.get(folderName);
    if (!store) {
      log.info(`Creating new column store: ${folderName}.`);
      store = new ColumnStore(folderName);
      this.columns.set(folderName, store);
    }
    return store;
  }

  columnMetaStore(folderName: string): ColumnMetaStore {
    let store = this.metas.get(folderName);
    if (!store) {
      log.info(`Creating new column meta store: ${folderName}.`);
      store = new ColumnMetaStore(folderName);
      this.metas.set(folderName, store);
    }
    return store;
  }

  /** Folder names that have a column store, in creation order. */
  columnFolderNames(): string[] {
    return [...this.columns.keys()];
  }
}
