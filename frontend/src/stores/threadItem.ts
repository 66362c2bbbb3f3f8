import type { EmailThread } from "./emails";
import type { ThreadItemState } from "./itemMarks";

/**
 * The handle of one thread item on the board, through which the actions,
 * the keyboard and drag and drop read and change its state (the thread's
 * marks are its column store's). It outlives renders; `mounted` turns false
 * when the item leaves its column.
 */
export class ThreadItem {
  mounted = false;
  element: HTMLElement | null = null;
  /** Mouse moves over the item since its hover was last cleared. */
  moveCount = 0;
  private listener: (() => void) | null = null;

  constructor(
    public thread: EmailThread,
    public folder: string,
    public state: ThreadItemState,
  ) {}

  /** Changes some of the state and re-renders the item when any of it changed. */
  setState(patch: Partial<ThreadItemState>): void {
    let changed = false;
    for (const key of Object.keys(patch) as (keyof ThreadItemState)[]) {
      if (patch[key] !== undefined && this.state[key] !== patch[key]) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    this.listener?.();
  }

  /** Locked items take no action: incoming copies and items with an action under way. */
  isBusy(): boolean {
    return this.state.locked;
  }

  setHover(hover: boolean): void {
    if (!hover) this.moveCount = 0;
    this.setState({ hover });
  }

  setIsMoving(): void {
    this.setState({ moving: true, locked: true });
  }

  undoSetIsMoving(): void {
    this.setState({ moving: false, locked: false });
  }

  /** The newest message: its account and subject speak for the thread. */
  newest() {
    return this.thread[0];
  }

  /** Connects the item's view: `render` is called when the state changes. */
  attach(render: () => void): void {
    this.listener = render;
  }

  detach(): void {
    this.listener = null;
  }
}
