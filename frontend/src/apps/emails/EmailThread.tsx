import { memo, useEffect, useState, type ReactNode } from "react";
import type { EmailThread as Thread } from "../../stores/emails";
import { Tooltip } from "../../components/Tooltip";
import { threadStore } from "../../stores";
import { formatDate } from "../../util/format";
import { Avatar } from "./Avatar";
import { attachmentCount, excerptText, sendersText, threadLabels, threadSenders, threadSubject } from "./display";

/** A thread item's own marks; the busy ones are set by the thread actions. */
export interface ThreadItemState {
  starred: boolean;
  unread: boolean;
  archived: boolean;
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
}

export function initialThreadState(thread: Thread): ThreadItemState {
  return {
    starred: thread.starred,
    unread: thread.unread,
    archived: thread.archived,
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
  };
}

export function threadClassName(state: ThreadItemState, incoming: boolean): string {
  const classes = ["email"];
  if (state.hover) classes.push("hover");
  if (state.unread) classes.push("unread");
  if (state.open) classes.push("open");
  if (state.error) classes.push("error");
  if (state.archiving || state.trashing || state.moving) classes.push("archiving");
  if (state.trashing) classes.push("trashing");
  if (state.archived) classes.push("archived");
  if (incoming) classes.push("incoming");
  return classes.join(" ");
}

interface Props {
  thread: Thread;
  folder: string;
  /** Buttons of the thread actions, shown while the item is hovered or open. */
  buttons?: ReactNode;
}

function EmailThreadView({ thread, folder, buttons }: Props) {
  const [state, setState] = useState(() => initialThreadState(thread));
  // The marks follow the thread when a rebuild changes them.
  useEffect(() => {
    setState((s) =>
      s.starred === thread.starred && s.unread === thread.unread && s.archived === thread.archived
        ? s
        : { ...s, starred: thread.starred, unread: thread.unread, archived: thread.archived },
    );
  }, [thread.starred, thread.unread, thread.archived]);

  // While open, the thread view follows the thread gaining or losing messages.
  const size = thread.length;
  useEffect(() => {
    if (state.open && threadStore.isOpen) threadStore.reload(thread);
    // only a change of size reloads
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size]);

  const toggleOpen = () => {
    if (state.open) {
      threadStore.close();
      return;
    }
    setState((s) => ({ ...s, open: true, unread: false }));
    void threadStore.open(folder, thread, () => setState((s) => ({ ...s, open: false })));
  };

  const newest = thread[0];
  if (!newest) return null;
  const merged = (thread.mergedThreads ?? 0) > 1;
  const labels = threadLabels(thread.allFolderNames, folder);
  const senders = threadSenders(thread).length;
  const attachments = attachmentCount(thread);
  const setHover = (hover: boolean) => setState((s) => (s.hover === hover ? s : { ...s, hover }));

  return (
    <div
      className={threadClassName(state, Boolean(thread.isIncoming))}
      data-hash={thread.hash}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={toggleOpen}
    >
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
        <span className="email-buttons">{buttons}</span>
        <span className="email-counters">
          {state.starred && <i className="fa fa-star email-star" />}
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
