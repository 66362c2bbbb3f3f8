import type { ReactNode } from "react";
import { Tooltip } from "../../../components/Tooltip";
import { keyboard, threadStore } from "../../../stores";
import type { EmailThread } from "../../../stores/emails";
import { connectStores } from "../../../stores/store";
import type { ViewMessage } from "../../../stores/thread";
import { EmailMessage } from "./EmailMessage";
import "../../../styles/thread.css";

interface Props {
  thread: EmailThread | null;
  messages: ViewMessage[] | null;
  fetching: boolean;
  /** The thread's action buttons, shown in the panel's title row (by default those the keyboard controller offers). */
  buttons?: ReactNode;
}

function title(thread: EmailThread | null): ReactNode {
  if (!thread || thread.length === 0) return "";
  const merged = thread.mergedThreads ?? 0;
  if (merged > 1) {
    const subjects = [...new Set(thread.map((m) => m.subject))].join(", ");
    return (
      <>
        <Tooltip text={`${merged} merged threads`}>
          <span className="merged-badge">x{merged}</span>
        </Tooltip>
        {subjects}
      </>
    );
  }
  // The thread is newest first.
  return thread[0].subject;
}

/** The thread actions the panel offers, by the keyboard controller's operation that runs each. */
const ACTIONS: ReadonlyArray<{ op: string; icon: string; label: string }> = [
  { op: "archiveCurrentThread", icon: "fa-archive", label: "Archive" },
  { op: "trashCurrentThread", icon: "fa-trash", label: "Trash" },
  { op: "starCurrentThread", icon: "fa-star-o", label: "Star" },
  { op: "replyCurrentThread", icon: "fa-reply", label: "Reply" },
  { op: "replyAllCurrentThread", icon: "fa-reply-all", label: "Reply All" },
  { op: "forwardCurrentThread", icon: "fa-share", label: "Forward" },
];

/** A button for each action whose operation the keyboard controller has. */
export function ThreadActions({ target = keyboard as unknown as Record<string, unknown> }: { target?: Record<string, unknown> }) {
  const present = ACTIONS.filter((a) => typeof target[a.op] === "function");
  if (present.length === 0) return null;
  return (
    <>
      {present.map((a) => (
        <Tooltip key={a.op} text={a.label}>
          <a className={`thread-action thread-action-${a.op}`} onClick={() => (target[a.op] as () => void).call(target)}>
            <i className={`fa ${a.icon}`} />
          </a>
        </Tooltip>
      ))}
    </>
  );
}

function ThreadViewView({ thread, messages, fetching, buttons }: Props) {
  if (messages === null) return null;
  return (
    <>
      <div className="thread-background" onClick={() => threadStore.close()} />
      <div className="thread-panel" data-view="thread">
        <div className="thread-title">
          <span className="thread-buttons">{buttons ?? <ThreadActions />}</span>
          <span className="thread-subject">{title(thread)}</span>
        </div>
        <div className="thread-content">
          {fetching ? (
            <div className="thread-loading">
              <i className="fa fa-spinner fa-spin" />
            </div>
          ) : (
            messages.map((m, i) => {
              const last = i === messages.length - 1;
              return <EmailMessage key={`${m.accountMessageId}:${m.uid}`} message={m} initialOpen={threadStore.isMessageOpen(m)} last={last} />;
            })
          )}
        </div>
      </div>
    </>
  );
}

/** The open thread beside its column, while one is open. */
export const ThreadView = connectStores([threadStore, ["thread", "messages", "fetching"]])(ThreadViewView);
