import { bridge } from "../bridge/bridge";
import { Store } from "./store";
import { log } from "../util/log";

/** One failure shown by the error icons. */
export interface ErrorRecord {
  action: string;
  message: string;
  isNetwork?: true;
  /** The server refused the account's credentials (the record's credentialsRefused). */
  credentialsRefused?: true;
  accountName?: string;
  folderName?: string;
  error?: unknown;
}

/**
 * A queued action. `commit` gets `closing` true when the window is going
 * away: it then only starts its server calls and leaves the follow-up work
 * (syncs, screen updates) alone.
 */
export type Undoable = [commit: (closing?: boolean) => void, undo: () => void];
export type PendingRequest = [timer: ReturnType<typeof setTimeout>, action: Undoable];

export interface RequestProps {
  fetchRequests: Record<number, string>;
  pushRequests: Record<number, string>;
  pendingRequests: PendingRequest[];
  requestErrors: ErrorRecord[];
  networkErrors: ErrorRecord[];
  /** The newest password refusal of each account: no fault of the program, the user has to act. */
  refusedErrors: ErrorRecord[];
}

/** The undo delay when the settings hold none. */
export const DEFAULT_UNDO_MS = 10000;

/** The text of a failure: its message, else the value as text. */
export function messageOf(error: unknown): string {
  if (typeof error === "object" && error !== null && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}

/** Running requests by label, and the errors that reached the page. */
export class RequestStore extends Store<RequestProps> {
  private counter = 0;

  /** The undo delay in ms, read each time an action is queued (the setting undoMS). */
  constructor(private readonly undoDelay: () => number = () => DEFAULT_UNDO_MS) {
    super({ fetchRequests: {}, pushRequests: {}, pendingRequests: [], requestErrors: [], networkErrors: [], refusedErrors: [] });
  }

  /**
   * Queues an action: `commit` runs once the undo delay (as set now) has
   * passed, unless `undo` took the entry off the queue first.
   */
  addUndoable(commit: Undoable[0], undo: Undoable[1]): void {
    const delay = this.undoDelay();
    const action: Undoable = [commit, undo];
    const timer = setTimeout(() => {
      if (!this.take((entry) => entry[1] === action)) return;
      commit();
    }, delay > 0 ? delay : 0);
    this.props.pendingRequests = [...this.props.pendingRequests, [timer, action]];
    this.triggerUpdate(["pendingRequests"]);
  }

  /** Takes the newest queued action off the queue and undoes it; nothing when the queue is empty. */
  undo(): void {
    const pending = this.props.pendingRequests;
    const newest = pending[pending.length - 1];
    if (!newest || !this.take((entry) => entry === newest)) return;
    clearTimeout(newest[0]);
    newest[1][1]();
  }

  /**
   * Commits every queued action at once, without its follow-up work: the
   * window is going away and its actions must still reach the server.
   */
  flush(): void {
    const pending = this.props.pendingRequests;
    if (pending.length === 0) return;
    this.props.pendingRequests = [];
    this.triggerUpdate(["pendingRequests"]);
    bridge().keepalive(() => {
      for (const [timer, [commit]] of pending) {
        clearTimeout(timer);
        try {
          commit(true);
        } catch (error) {
          log.error("[requestStore] Flushing a pending action failed", error);
        }
      }
    });
  }

  /** Removes the first matching entry; false when none is queued (so it was committed or undone already). */
  private take(match: (entry: PendingRequest) => boolean): boolean {
    const i = this.props.pendingRequests.findIndex(match);
    if (i < 0) return false;
    this.props.pendingRequests = this.props.pendingRequests.filter((_, j) => j !== i);
    this.triggerUpdate(["pendingRequests"]);
    return true;
  }

  /** A read: shown in the status bar while it runs, its start and end logged. */
  async doFetchRequest<T>(label: string, call: () => Promise<T>): Promise<T> {
    const n = ++this.counter;
    log.info(`[requestStore] Fetch request ${n} started: ${label}`);
    try {
      return await this.track("fetchRequests", n, label, call);
    } finally {
      log.info(`[requestStore] Fetch request ${n} ended: ${label}`);
    }
  }

  /** A change: shown in the status bar while it runs. */
  doPushRequest<T>(label: string, call: () => Promise<T>): Promise<T> {
    return this.track("pushRequests", ++this.counter, label, call);
  }

  private async track<T>(kind: "fetchRequests" | "pushRequests", n: number, label: string, call: () => Promise<T>): Promise<T> {
    this.props[kind][n] = label;
    this.triggerUpdate([kind]);
    try {
      return await call();
    } finally {
      delete this.props[kind][n];
      this.triggerUpdate([kind]);
    }
  }

  /**
   * Files a failure under refused credentials or under network errors when
   * its cause says so, else under request errors.
   */
  addError(action: string, error: unknown): void {
    const record: ErrorRecord = { action, message: messageOf(error) };
    const cause = typeof error === "object" && error !== null ? (error as { cause?: unknown }).cause : undefined;
    if (typeof cause === "object" && cause !== null) {
      const c = cause as Record<string, unknown>;
      if (c.isNetwork) record.isNetwork = true;
      if (c.credentialsRefused) record.credentialsRefused = true;
      if (c.accountName) record.accountName = String(c.accountName);
      if (c.folderName) record.folderName = String(c.folderName);
      if (c.error) record.error = c.error;
    }
    if (record.credentialsRefused) {
      // Every sync of the account fails the same way: one entry says it.
      const others = this.props.refusedErrors.filter((e) => e.accountName !== record.accountName);
      this.props.refusedErrors = [record, ...others];
      this.triggerUpdate(["refusedErrors"]);
    } else if (record.isNetwork) {
      this.props.networkErrors.unshift(record);
      this.triggerUpdate(["networkErrors"]);
    } else {
      this.props.requestErrors.unshift(record);
      this.triggerUpdate(["requestErrors"]);
    }
    log.error("[requestStore] Received error", record, error);
  }

  clearNetworkErrors(): void {
    this.props.networkErrors = [];
    this.triggerUpdate(["networkErrors"]);
  }

  clearRefusedErrors(): void {
    this.props.refusedErrors = [];
    this.triggerUpdate(["refusedErrors"]);
  }
}
