import { memo, useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from "react";
import { useDrag } from "react-dnd";
import { controlInputStore, emailStoreSwitcher, getColumnStore, keyboard } from "../../stores";
import type { EmailThread as Thread } from "../../stores/emails";
import type { ThreadMarks } from "../../stores/columns";
import { DRAG_TYPE, makeDragItem, markOpenedRead } from "./actions";
import { ThreadButtons } from "./ThreadButtons";
import { initialThreadState, type ThreadItemState } from "../../stores/itemMarks";
import { ThreadItem } from "../../stores/threadItem";
import { adoptOpenThread, openThreadChanged, registerItemElement, threadActions, threadView } from "./wiring";
import { Tooltip } from "../../components/Tooltip";
import { formatDate } from "../../util/format";
import { Avatar } from "./Avatar";
import { attachmentCount, excerptText, sendersText, threadLabels, threadSenders, threadSubject } from "./display";

export function threadClassName(state: ThreadItemState, marks: ThreadMarks, incoming: boolean): string {
  const classes = ["email"];
  if (state.hover) classes.push("hover");
  if (marks.unread) classes.push("unread");
  if (state.open) classes.push("open");
  if (state.error) classes.push("error");
  if (state.archiving || state.trashing || state.moving) classes.push("archiving");
  if (state.trashing) classes.push("trashing");
  if (marks.archived) classes.push("archived");
  if (incoming) classes.push("incoming");
  return classes.join(" ");
}

interface Props {
  thread: Thread;
  folder: string;
  /** Buttons of the thread actions, made and shown while the item is hovered or open. */
  buttons?: ReactNode;
}

/**
 * The item's handle for the actions and the keyboard, kept across renders;
 * it re-renders the item when its state changes. An item that shows a thread
 * again after an undo takes the state left for it in its column store.
 */
function useThreadItem(thread: Thread, folder: string): ThreadItem {
  const ref = useRef<ThreadItem | null>(null);
  if (ref.current === null) {
    const left = getColumnStore(folder).takePendingItemState(thread.hash);
    ref.current = new ThreadItem(thread, folder, { ...initialThreadState(thread), ...left });
  }
  const item = ref.current;
  item.thread = thread;
  item.folder = folder;
  const [, render] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    item.attach(render);
    item.mounted = true;
    if (!item.state.open && adoptOpenThread(item)) {
      readWhileOpen(item, item.thread);
      item.setState({ open: true });
    }
    keyboard.adoptSelection(item);
    return () => {
      item.mounted = false;
      item.detach();
      keyboard.forget(item);
    };
  }, [item]);
  return item;
}

/** While the item is open, a thread that gains or loses messages is read again in the thread view. */
function useOpenThreadFollow(item: ThreadItem, thread: Thread): void {
  const keys = thread.map((m) => m.accountMessageId).join("\n");
  const shown = useRef(keys);
  useEffect(() => {
    if (shown.current === keys) return;
    shown.current = keys;
    if (!item.state.open) return;
    // The view first sees which joining messages are unread (they start open).
    openThreadChanged(thread);
    readWhileOpen(item, thread);
  }, [keys, item, thread]);
}

/** The open item's messages, some new to the view, are read: in the e-mail store, and on show at once. */
function readWhileOpen(item: ThreadItem, thread: Thread): void {
  markOpenedRead(emailStoreSwitcher.getCurrentEmailStore(), getColumnStore(item.folder), thread);
}

/** The thread's marks as its column store has them; the item re-renders when they change. */
function useThreadMarks(folder: string, thread: Thread): ThreadMarks {
  const column = getColumnStore(folder);
  const [, render] = useReducer((n: number) => n + 1, 0);
  const marks = column.marksOf(thread);
  const shown = useRef(marks);
  shown.current = marks;
  useEffect(() => {
    const stop = column.watchMarks(thread.hash, render);
    // Effects run after the paint: an action that ended in between (a star
    // begun on this thread's earlier item) would otherwise never show here.
    const now = column.marksOf(thread);
    const was = shown.current;
    if (now.starred !== was.starred || now.unread !== was.unread || now.archived !== was.archived) render();
    return stop;
  }, [column, thread]);
  return marks;
}

/**
 * The item's drag source, made once the pointer first comes over the item
 * (a drag starts there). Every drag source registers with the drag and drop
 * store, whose subscribe and dispatch walk all its listeners: made for each
 * of thousands of items as a column mounts, they cost time quadratic in the
 * items and a stream of garbage.
 */
function ItemDragSource({ item }: { item: ThreadItem }) {
  const [, drag] = useDrag(() => ({ type: DRAG_TYPE, item: () => makeDragItem(item), canDrag: () => !item.isBusy() }), [item]);
  useLayoutEffect(() => {
    drag(item.element);
    return () => void drag(null);
  }, [item, drag]);
  return null;
}

/** Pointer selection: from the second mouse move over an item that is free to select. */
function selectable(item: ThreadItem): boolean {
  return !item.isBusy() && !threadView.isOpen && !controlInputStore.props.open;
}

function EmailThreadView({ thread, folder, buttons }: Props) {
  const item = useThreadItem(thread, folder);
  const state = item.state;
  const marks = useThreadMarks(folder, thread);
  useOpenThreadFollow(item, thread);

  const [draggable, setDraggable] = useState(false);
  const elementRef = useCallback((el: HTMLDivElement | null) => registerItemElement(item, el), [item]);

  const newest = thread[0];
  if (!newest) return null;
  const merged = (thread.mergedThreads ?? 0) > 1;
  const labels = threadLabels(thread.allFolderNames, folder);
  const senders = threadSenders(thread).length;
  const attachments = attachmentCount(thread);

  return (
    <div
      ref={elementRef}
      className={threadClassName(state, marks, Boolean(thread.isIncoming))}
      title={state.error && state.failure !== "" ? state.failure : undefined}
      data-hash={thread.hash}
      onClick={() => threadActions.handleClick(item)}
      onMouseDown={() => setDraggable(true)}
      onMouseMove={() => {
        if (!draggable) setDraggable(true);
        item.moveCount++;
        if (item.moveCount >= 2 && !item.state.hover && selectable(item)) keyboard.setThreadComponent(item);
      }}
      onMouseLeave={() => {
        if (item.state.hover && selectable(item)) keyboard.setThreadComponent(null);
      }}
    >
      {draggable && <ItemDragSource item={item} />}
      <div className="email-line-one">
        <span className="email-date">{formatDate(newest.date)}</span>
        <span className="email-senders">{sendersText(thread)}</span>
      </div>
      <div className="email-line-two">
        {newest.from[0] ? <Avatar address={newest.from[0]} /> : <span className="avatar" />}
        {merged && (
          <Tooltip text={`${thread.mergedThreads} merged threads`}>
            <span className="merged-badge">x{thread.mergedThreads}</span>
          </Tooltip>
        )}
        <span className={`email-subject${thread.deleted ? " deleted" : ""}`}>{threadSubject(thread, merged)}</span>
      </div>
      <div className="email-excerpt">{excerptText(newest.excerpt)}</div>
      <div className="email-meta">
        <span className="email-account">
          <i className="fa fa-envelope-o" /> {newest.accountName}
        </span>
        {labels.length > 0 && (
          <span className="email-labels">
            <i className="fa fa-tag" /> {labels.join(", ")}
          </span>
        )}
        {/* Shown only while the item is hovered or open: the buttons (with
            their tooltips) are made only then, not for every item. */}
        <span className="email-buttons">{(state.hover || state.open) && (buttons ?? <ThreadButtons item={item} state={state} marks={marks} folder={folder} />)}</span>
        <span className="email-counters">
          {marks.starred && <i className="fa fa-star email-star" />}
          {thread.length > 1 && (
            <span className="email-counter">
              <i className="fa fa-envelope" /> {thread.length}
            </span>
          )}
          {senders > 1 && (
            <span className="email-counter">
              <i className="fa fa-user" /> {senders}
            </span>
          )}
          {attachments > 0 && (
            <span className="email-counter">
              <i className="fa fa-paperclip" /> {attachments}
            </span>
          )}
        </span>
      </div>
    </div>
  );
}

/** One thread of a column; re-rendered only when its thread or folder changes. */
export const EmailThread = memo(EmailThreadView);
