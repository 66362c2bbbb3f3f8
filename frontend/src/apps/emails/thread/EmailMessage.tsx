import { useEffect, useRef, useState } from "react";
import { AppService, EmailsService } from "../../../bridge/services";
import { Tooltip } from "../../../components/Tooltip";
import { FLAG_FLAGGED } from "../../../models/types";
import { contactsStore, requestStore, systemStore, threadStore } from "../../../stores";
import { currentLocation } from "../../../stores/emails";
import type { ViewMessage } from "../../../stores/thread";
import { formatAddress, formatDate } from "../../../util/format";
import { openLink } from "../../../util/links";
import { Avatar } from "../Avatar";
import { AttachmentLink } from "./AttachmentLink";
import { MessageBody } from "./MessageBody";
import { scrollToOnOpening } from "./nearView";

const addresses = (list: ViewMessage["from"]) => list.map((a) => formatAddress(a)).join(", ");

function TrackerCount({ count, onShow }: { count: number; onShow: () => void }) {
  if (count === 0) return null;
  return (
    <Tooltip text={`Blocked ${count} tracking pixels`} position="right">
      <a className="tracker-count" onClick={onShow}>
        <i className="fa fa-binoculars" /> {count}
      </a>
    </Tooltip>
  );
}

function Unsubscribe({ message }: { message: ViewMessage }) {
  const [done, setDone] = useState(false);
  if (!message.listUnsubscribeURL) return null;
  if (done) return <span className="unsubscribe">Unsubscribed!</span>;
  const click = () => {
    if (!message.listUnsubscribeOneClick) {
      void openLink(message.listUnsubscribeURL);
      return;
    }
    const { folder, uid } = currentLocation(message);
    EmailsService.OneClickAccountFolderEmailUnsubscribe(message.accountName, folder, uid).then(
      () => setDone(true),
      (error: unknown) => requestStore.addError("Failed to POST unsubscribe", error),
    );
  };
  return (
    <a className="unsubscribe" onClick={click}>
      Unsubscribe{!message.listUnsubscribeOneClick && ` (open ${message.listUnsubscribeURL})`}
    </a>
  );
}

interface Props {
  message: ViewMessage;
  initialOpen: boolean;
  /** The newest message: scrolled into view when it first renders. */
  last: boolean;
}

export function EmailMessage({ message, initialOpen, last }: Props) {
  const [open, setOpenState] = useState(initialOpen);
  const setOpen = (next: boolean) => {
    setOpenState(next);
    threadStore.setMessageOpen(message, next);
  };
  const [showImages, setShowImages] = useState(message.showImages);
  const [showTrackers, setShowTrackers] = useState(false);
  const [trackers, setTrackers] = useState(0);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = ref.current;
    if (!last || !el) return;
    const box = el.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) scrollToOnOpening(el);
    // only on the first render
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const home = currentLocation(message);
  const folders = Object.keys(message.folderUids);
  const inTrash = "trash" in message.folderUids;
  const isDraft = "drafts" in message.folderUids;
  const first = message.from[0];
  const senderText = first ? formatAddress(first) : "";
  const send = (mode: "reply" | "reply-all" | "forward") =>
    void AppService.OpenSendWindow({ mode, accountName: message.accountName, folderName: home.folder, uid: home.uid });

  return (
    <div className={`message${inTrash ? " trash" : ""}${open ? " open" : ""}`} ref={ref} data-uid={message.uid}>
      <div className="message-meta" onClick={() => setOpen(!open)}>
        <div className="message-people">
          {first ? <Avatar address={first} className="message-avatar" /> : <span className="avatar message-avatar" />}
          <span className="message-from">{addresses(message.from)}</span>
          <br />
          <span className="message-to">
            To: {addresses(message.to)}
            {message.cc.length > 0 && `CC: ${addresses(message.cc)}`}
          </span>
          {message.bcc.length > 0 && (
            <>
              <br />
              <span className="message-bcc">BCC: {addresses(message.bcc)}</span>
            </>
          )}
        </div>
        <div className="message-when">
          {formatDate(message.date)}
          <br />
          {message.subject}
          {message.flags.includes(FLAG_FLAGGED) && <i className="fa fa-star message-star" />}
        </div>
      </div>
      {open && (
        <>
          <div className="message-controls">
            {folders.map((folder) =>
              systemStore.props.isDebug ? (
                <Tooltip key={folder} text={`(debug) UID: ${message.folderUids[folder]}`}>
                  <span
                    className="message-tag"
                    onClick={() => void AppService.OpenDebugWindow({ accountName: message.accountName, folderName: folder, uid: message.folderUids[folder] })}
                  >
                    {folder}
                  </span>
                </Tooltip>
              ) : (
                <span key={folder} className="message-tag">
                  {folder}
                </span>
              ),
            )}
            {!showTrackers && <TrackerCount count={trackers} onShow={() => setShowTrackers(true)} />}
            <Unsubscribe message={message} />
            {!isDraft && (
              <span className="message-send">
                <a onClick={() => send("forward")}>Forward</a>
                <a onClick={() => send("reply")}>Reply</a>
                <a onClick={() => send("reply-all")}>Reply All</a>
              </span>
            )}
          </div>
          <MessageBody
            key={`${message.accountMessageId}:${message.uid}`}
            body={message.body}
            trusted={message.trusted}
            parts={message.parts}
            account={message.accountName}
            folder={home.folder}
            uid={home.uid}
            showImages={showImages}
            showTrackers={showTrackers}
            senderText={senderText}
            onShowImages={() => setShowImages(true)}
            onAlwaysShowImages={() => {
              if (first) contactsStore.addAlwaysShowImages(first).catch((error: unknown) => requestStore.addError("Failed to save image preference", error));
              setShowImages(true);
            }}
            onTrackers={setTrackers}
          />
          <div className="message-attachments">
            {message.parts.map((part) => (
              <AttachmentLink key={part.partStr} part={part} account={message.accountName} folder={home.folder} uid={home.uid} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}
