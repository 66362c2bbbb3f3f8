import type { ThreadSummary } from "../threading/summary";

// Its own module, free of the e-mail store, so the column store that keeps
// the state left for a hidden item can name it without an import circle.

/**
 * A thread item's own state; the busy marks are set by the thread actions.
 * The thread's marks (starred, unread, archived) are not here: the column
 * store owns them.
 */
export interface ThreadItemState {
  deleted: boolean;
  /** An incoming copy cannot be acted on. */
  locked: boolean;
  hover: boolean;
  open: boolean;
  starring: boolean;
  moving: boolean;
  archiving: boolean;
  trashing: boolean;
  restoring: boolean;
  error: boolean;
  /** What failed and why while error is set, for the red item's tooltip. */
  failure: string;
}

export function initialThreadState(thread: ThreadSummary): ThreadItemState {
  return {
    deleted: thread.deleted,
    locked: Boolean(thread.isIncoming),
    hover: false,
    open: false,
    starring: false,
    moving: false,
    archiving: false,
    trashing: false,
    restoring: false,
    error: false,
    failure: "",
  };
}
