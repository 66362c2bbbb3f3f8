import type { ReactNode } from "react";
import { Tooltip } from "../../../components/Tooltip";
import { threadStore } from "../../../stores";
import type { EmailThread } from "../../../stores/emails";
import { connectStores } from "../../../stores/store";
import type { ViewMessage } from "../../../stores/thread";
import { EmailMessage, startsOpen } from "./EmailMessage";
import "../../../styles/thread.css";

interface Props {
  thread: EmailThread | null;
  messages: ViewMessage[] | null;
  fetching: boolean;
  /** The thread's action buttons, shown in the panel's title row. */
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

function ThreadViewView({ thread, messages, fetching, buttons }: Props) {
  if (messages === null) return null;
  return (
    <>
      <div className="thread-background" onClick={() => threadStore.close()} />
      <div className="thread-panel" data-view="thread">
        <div className="thread-title">
          <span className="thread-subject">{title(thread)}</span>
          {buttons && <span className="thread-buttons">{buttons}</span>}
        </div>
        <div className="thread-content">
          {fetching ? (
            <div className="thread-loading">
              <i className="fa fa-spinner fa-spin" />
            </div>
          ) : (
            messages.map((m, i) => {
              const last = i === messages.length - 1;
              return <EmailMessage key={`${m.accountMessageId}:${m.uid}`} message={m} initialOpen={startsOpen(m, last)} last={last} />;
            })
          )}
        </div>
      </div>
    </>
  );
}

/** The open thread beside its column, while one is open. */
export const ThreadView = connectStores([threadStore, ["thread", "messages", "fetching"]])(ThreadViewView);
