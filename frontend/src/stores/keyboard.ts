import type { OpenSendWindowOptions } from "../models/others";
import type { ThreadActions, ThreadView } from "../apps/emails/actions";
import type { ThreadItem } from "./threadItem";
import type { ControlInputStore } from "./controlInput";
import { log } from "../util/log";

export const KEYS = {
  A: 65,
  C: 67,
  F: 70,
  M: 77,
  R: 82,
  S: 83,
  Z: 90,
  DELETE: 8,
  ENTER: 13,
  ESCAPE: 27,
  SPACE: 32,
  SLASH: 191,
  ARROW_LEFT: 37,
  ARROW_UP: 38,
  ARROW_RIGHT: 39,
  ARROW_DOWN: 40,
} as const;

export type KeyName = keyof typeof KEYS | "QUESTION";

const NAMES = new Map<number, KeyName>(Object.entries(KEYS).map(([name, code]) => [code, name as KeyName]));

export interface KeyEventLike {
  keyCode: number;
  altKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  preventDefault(): void;
}

/** The key a keydown event stands for, or null for one the board leaves alone. */
export function decodeKey(event: KeyEventLike): KeyName | null {
  if (event.altKey || event.metaKey || event.ctrlKey) return null;
  const code = event.keyCode;
  if (event.shiftKey) {
    if (code === KEYS.SLASH) return "QUESTION";
    log.debug(`Not handling shifted key code: ${code}`);
    return null;
  }
  const name = NAMES.get(code);
  if (!name) {
    log.debug(`Not handling key code: ${code}`);
    return null;
  }
  return name;
}

/** The thread items on show, in board order. */
export interface Board {
  /**
   * Each column's items, top to bottom, the columns left to right: by
   * position, as a folder may show in two columns.
   */
  columns(): ThreadItem[][];
}

export interface KeyboardDeps {
  board: Board;
  actions: ThreadActions;
  threadView: ThreadView;
  search: { readonly props: { isSearching: boolean }; close(): void; toggle(): void };
  controlInput: ControlInputStore;
  undo: () => void;
  hideTooltip: () => void;
  openSendWindow: (options: OpenSendWindowOptions) => Promise<void>;
  trackEvent: (name: string) => void;
}

type Alignment = "start" | "end" | "nearest";

/** Is the element wholly inside the window's viewport? */
function inViewport(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  const view = el.ownerDocument.defaultView;
  const height = view?.innerHeight ?? 0;
  const width = view?.innerWidth ?? 0;
  return r.top >= 0 && r.left >= 0 && r.bottom <= height && r.right <= width;
}

/** The main window's key controller: disabled until the main window enables it. */
export class KeyboardController {
  disabled = true;
  currentComponent: ThreadItem | null = null;
  /** The column and messages of a selected item that left the board. */
  private lost: { folder: string; ids: Set<string> } | null = null;
  private deps: KeyboardDeps | null = null;

  /** Connects the controller to the board; done when the board mounts. */
  connect(deps: KeyboardDeps): void {
    this.deps = deps;
    deps.actions.selection = this;
  }

  enable(): void {
    this.disabled = false;
  }

  disable(): void {
    this.disabled = true;
  }

  readonly handleKeyboardEvents = (event: KeyEventLike): void => {
    const key = decodeKey(event);
    if (key === null) return;
    log.debug("Handling key shortcut");
    const d = this.deps;
    if (!d) return;
    if (this.disabled) {
      // Text inputs have the keys; Escape still leaves the search or the chooser.
      if (key !== "ESCAPE") return;
      if (d.search.props.isSearching) d.search.close();
      else if (d.controlInput.props.open) d.controlInput.close();
      return;
    }
    event.preventDefault();
    d.hideTooltip();
    if (d.controlInput.props.open) {
      if (key === "ESCAPE") d.controlInput.close();
      return;
    }
    switch (key) {
      case "C":
        void d.openSendWindow({}).catch((error: unknown) => log.error("[keyboard] Opening the compose window failed", error));
        d.trackEvent("KeyboardOpenSend");
        return;
      case "ESCAPE":
        d.threadView.close();
        d.trackEvent("KeyboardThreadClose");
        return;
      case "SLASH":
        d.search.toggle();
        d.trackEvent("KeyboardToggleSearch");
        return;
      case "Z":
        d.undo();
        d.trackEvent("KeyboardUndo");
        return;
    }
    if (!this.currentComponent) return;
    switch (key) {
      case "M":
        return this.startMoveCurrentThread();
      case "SPACE":
        return this.openCurrentThread();
      case "DELETE":
        return this.trashCurrentThread(event);
      case "ENTER":
        return this.archiveCurrentThread(event);
      case "S":
        return void this.starCurrentThread();
      case "R":
        return this.replyCurrentThread();
      case "A":
        return this.replyAllCurrentThread();
      case "F":
        return this.forwardCurrentThread();
      case "ARROW_UP":
        return void this.selectPreviousThread();
      case "ARROW_DOWN":
        return void this.selectNextThread();
      case "ARROW_LEFT":
        return void this.selectPreviousColumnThread();
      case "ARROW_RIGHT":
        return void this.selectNextColumnThread();
    }
  };

  /** Makes the item the selected one (null deselects), moving the hover with it. */
  setThreadComponent(item: ThreadItem | null): void {
    if (item === this.currentComponent) {
      log.error("Attempted to set same component in focus!");
      return;
    }
    this.currentComponent?.setHover(false);
    this.currentComponent = item;
    this.lost = null;
    item?.setHover(true);
  }

  /** Called by an item leaving the board: a gone item cannot stay selected. */
  forget(item: ThreadItem): void {
    if (this.currentComponent !== item) return;
    this.currentComponent = null;
    // An item is keyed by its thread's oldest message: a thread that gains an
    // older message (a page brought it) comes back as a new item, which takes
    // the selection over (adoptSelection) so the arrows go on from it.
    this.lost = { folder: item.folder, ids: new Set(item.thread.map((m) => m.accountMessageId)) };
  }

  /** A new item showing the thread whose item left the board while selected takes the selection. */
  adoptSelection(item: ThreadItem): void {
    const lost = this.lost;
    if (!lost || this.currentComponent || item.folder !== lost.folder) return;
    if (!item.thread.some((m) => lost.ids.has(m.accountMessageId))) return;
    this.setThreadComponent(item);
  }

  /** Selects the item, scrolls it into view and shows it in an open thread view; false without an item. */
  selectThread(item: ThreadItem | null, alignment: Alignment): boolean {
    if (!item) return false;
    if (item !== this.currentComponent) this.setThreadComponent(item);
    const el = item.element;
    if (el && !inViewport(el)) el.scrollIntoView?.({ behavior: "smooth", block: alignment });
    if (this.deps?.threadView.isOpen && !item.state.open) this.deps.actions.handleClick(item);
    return true;
  }

  /** The nearest unlocked item after (step 1) or before (step -1) the item in its column. */
  private neighbour(item: ThreadItem | null, step: 1 | -1): ThreadItem | null {
    if (!item || !this.deps) return null;
    const items = this.deps.board.columns().find((column) => column.includes(item)) ?? [];
    const at = items.indexOf(item);
    if (at < 0) return null;
    for (let i = at + step; i >= 0 && i < items.length; i += step) if (!items[i].isBusy()) return items[i];
    return null;
  }

  nextThread(item = this.currentComponent): ThreadItem | null {
    return this.neighbour(item, 1);
  }

  previousThread(item = this.currentComponent): ThreadItem | null {
    return this.neighbour(item, -1);
  }

  /**
   * In the nearest column that way with an unlocked item: the unlocked item
   * at the selected one's index among its own column's unlocked items, or
   * that column's last when it has fewer.
   */
  columnThread(step: 1 | -1, item = this.currentComponent): ThreadItem | null {
    if (!item || !this.deps) return null;
    const columns = this.deps.board.columns();
    const at = columns.findIndex((column) => column.includes(item));
    if (at < 0) return null;
    const index = Math.max(0, columns[at].filter((i) => !i.isBusy()).indexOf(item));
    for (let c = at + step; c >= 0 && c < columns.length; c += step) {
      const unlocked = columns[c].filter((i) => !i.isBusy());
      if (unlocked.length > 0) return unlocked[Math.min(index, unlocked.length - 1)];
    }
    return null;
  }

  selectNextThread(): boolean {
    return this.selectThread(this.nextThread(), "end");
  }

  selectPreviousThread(): boolean {
    return this.selectThread(this.previousThread(), "start");
  }

  selectNextColumnThread(): boolean {
    return this.selectThread(this.columnThread(1), "nearest");
  }

  selectPreviousColumnThread(): boolean {
    return this.selectThread(this.columnThread(-1), "nearest");
  }

  /**
   * Moves the selection off the item before it goes: to the next thread, or
   * the previous one (that first with Shift held), or closes the thread view
   * when the column has no other.
   */
  private moveSelectionFrom(item: ThreadItem, previousFirst: boolean): void {
    const next = () => this.selectThread(this.nextThread(item), "end");
    const previous = () => this.selectThread(this.previousThread(item), "start");
    const moved = previousFirst ? previous() || next() : next() || previous();
    if (!moved) this.deps?.threadView.close();
  }

  openCurrentThread(): void {
    if (this.currentComponent) this.deps?.actions.handleClick(this.currentComponent);
  }

  archiveCurrentThread(event?: { shiftKey?: boolean }): void {
    const item = this.currentComponent;
    if (!item || !this.deps) return;
    // An archive that would change nothing leaves the selection where it is.
    if (this.deps.actions.canArchive(item)) this.moveSelectionFrom(item, Boolean(event?.shiftKey));
    this.deps.actions.handleClickArchive(item);
  }

  trashCurrentThread(event?: { shiftKey?: boolean }): void {
    const item = this.currentComponent;
    if (!item || !this.deps) return;
    if (this.deps.actions.canTrash(item)) this.moveSelectionFrom(item, Boolean(event?.shiftKey));
    this.deps.actions.handleClickTrash(item);
  }

  starCurrentThread(): Promise<void> {
    if (!this.currentComponent || !this.deps) return Promise.resolve();
    return this.deps.actions.handleClickStar(this.currentComponent);
  }

  startMoveCurrentThread(): void {
    if (this.currentComponent) this.deps?.actions.handleClickMove(this.currentComponent);
  }

  replyCurrentThread(): void {
    if (this.currentComponent) this.deps?.actions.handleClickReply(this.currentComponent);
  }

  replyAllCurrentThread(): void {
    if (this.currentComponent) this.deps?.actions.handleClickReplyAll(this.currentComponent);
  }

  forwardCurrentThread(): void {
    if (this.currentComponent) this.deps?.actions.handleClickForward(this.currentComponent);
  }

  /** The move chooser's mark: the selection moves on, then the item shows as moving. */
  setMovingCurrentThread(item: ThreadItem | null = this.currentComponent): void {
    if (!item) return;
    this.moveSelectionFrom(item, false);
    item.setIsMoving();
  }
}
