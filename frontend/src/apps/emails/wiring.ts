import { AppService } from "../../bridge/services";
import {
  columnStores,
  controlInputStore,
  emailStoreSwitcher,
  filterStore,
  keyboard,
  requestStore,
  searchStore,
  settingsStore,
  threadStore,
  tooltipStore,
} from "../../stores";
import type { EmailThread } from "../../stores/emails";
import type { Board } from "../../stores/keyboard";
import { trackEvent } from "../../util/analytics";
import { ThreadActions, type ActiveEmailStore, type ThreadView } from "./actions";
import type { ThreadItem } from "../../stores/threadItem";

// The page's one set of thread actions over its stores, and the keyboard
// controller connected to the board.

/** The board's items by their elements, for walking the columns in screen order. */
const itemsByElement = new WeakMap<Element, ThreadItem>();

export function registerItemElement(item: ThreadItem, element: HTMLElement | null): void {
  if (item.element && item.element !== element) itemsByElement.delete(item.element);
  item.element = element;
  if (element) itemsByElement.set(element, item);
}

/** The board as the document shows it: columns left to right, items top to bottom. */
export const domBoard: Board = {
  columns() {
    return [...document.querySelectorAll<HTMLElement>(".columns > .column")].map((column) => {
      const items: ThreadItem[] = [];
      for (const el of column.querySelectorAll(".email")) {
        const item = itemsByElement.get(el);
        if (item?.mounted) items.push(item);
      }
      return items;
    });
  },
};

/** The thread view the actions and the keyboard open and close. */
export const threadView: ThreadView = {
  get isOpen() {
    return threadStore.isOpen;
  },
  open(item, thread, onClose) {
    void threadStore.open(item.folder, thread, onClose);
    return true;
  },
  close(show) {
    threadStore.close(show);
  },
};

type OpenThreadListener = (thread: EmailThread) => void;
const openThreadListeners = new Set<OpenThreadListener>();

/**
 * The open thread gained or lost messages: the thread view subscribes to load
 * it again. Returns the unsubscribe.
 */
export function onOpenThreadChanged(listener: OpenThreadListener): () => void {
  openThreadListeners.add(listener);
  return () => openThreadListeners.delete(listener);
}

export function openThreadChanged(thread: EmailThread): void {
  for (const listener of [...openThreadListeners]) listener(thread);
}

/**
 * A new item in the open thread's column that shows the open thread again:
 * an item is keyed by its thread's oldest message, so a thread that gains an
 * older message (or loses its oldest) comes back as a new item. It takes the
 * open mark and the view's closing, and the view reads the thread again when
 * its messages changed. Returns whether the item is the open one.
 */
export function adoptOpenThread(item: ThreadItem): boolean {
  const shown = threadStore.props.thread;
  if (!threadStore.isOpen || !shown || threadStore.column !== item.folder) return false;
  const ids = new Set(shown.map((m) => m.accountMessageId));
  if (!item.thread.some((m) => ids.has(m.accountMessageId))) return false;
  threadStore.onClose = () => item.setState({ open: false });
  const same = item.thread.length === ids.size && item.thread.every((m) => ids.has(m.accountMessageId));
  if (!same) openThreadChanged(item.thread);
  return true;
}

onOpenThreadChanged((thread) => {
  if (threadStore.isOpen) void threadStore.reload(thread);
});

export const threadActions = new ThreadActions({
  settings: settingsStore,
  requests: requestStore,
  columns: columnStores,
  emails: () => emailStoreSwitcher.getCurrentEmailStore() as ActiveEmailStore,
  controlInput: controlInputStore,
  filter: filterStore,
  threadView,
  openSendWindow: (options) => AppService.OpenSendWindow(options),
});

keyboard.connect({
  board: domBoard,
  actions: threadActions,
  threadView,
  search: searchStore,
  controlInput: controlInputStore,
  undo: () => requestStore.undo(),
  hideTooltip: () => tooltipStore.hide(),
  openSendWindow: (options) => AppService.OpenSendWindow(options),
  trackEvent: (name) => void trackEvent(name),
});

let flushInstalled = false;

/**
 * Pending actions still reach the server when the window goes away: on
 * pagehide every queued commit starts at once, sent so that it outlives the
 * page.
 */
export function installPageHideFlush(win: Window): void {
  if (flushInstalled) return;
  flushInstalled = true;
  win.addEventListener("pagehide", () => flushPendingActions());
}

export function flushPendingActions(): void {
  requestStore.flush();
}
