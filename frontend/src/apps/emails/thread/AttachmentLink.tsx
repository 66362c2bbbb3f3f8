import { useState } from "react";
import { AppService, EmailsService } from "../../../bridge/services";
import type { BodyPart } from "../../../models/types";
import { requestStore, settingsStore } from "../../../stores";
import { formatBytes } from "../../../util/format";
import { log } from "../../../util/log";

type Download = { kind: "idle" } | { kind: "downloading" } | { kind: "saved"; path: string } | { kind: "failed"; message: string };

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
}

interface Props {
  part: BodyPart;
  account: string;
  folder: string;
  uid: number;
}

/** One part of a message: saved through the save dialog, then opened from where it was saved. */
export function AttachmentLink({ part, account, folder, uid }: Props) {
  const [state, setState] = useState<Download>({ kind: "idle" });
  if (!part.description && !settingsStore.props.system.showHiddenAttachments) return null;

  const click = () => {
    if (state.kind === "downloading") return;
    if (state.kind === "saved") {
      // Only the path the save returned is ever opened.
      AppService.OpenLink(state.path).catch((error: unknown) => log.error("Failed to open the saved file", error));
      return;
    }
    setState({ kind: "downloading" });
    requestStore
      .doFetchRequest(`Fetch message part in ${account}/${folder}: ${uid}/${part.partStr}`, () =>
        EmailsService.DownloadAccountFolderEmailPartData(account, folder, uid, part),
      )
      .then(
        (path) => setState(path ? { kind: "saved", path } : { kind: "idle" }),
        (error: unknown) => setState({ kind: "failed", message: messageOf(error) }),
      );
  };

  const meta = `${part.type}, ${formatBytes(part.size)}`;
  let content;
  switch (state.kind) {
    case "downloading":
      content = (
        <>
          <i className="fa fa-spinner fa-spin" /> Downloading...
        </>
      );
      break;
    case "saved":
      content = (
        <>
          File saved, click to open
          <small className="attachment-meta">
            {meta}
            <br />
            {state.path}
          </small>
        </>
      );
      break;
    case "failed":
      content = (
        <>
          Error downloading, click to retry
          <small className="attachment-meta">{state.message}</small>
        </>
      );
      break;
    default:
      content = (
        <>
          {part.description}
          <small className="attachment-meta">
            {part.type}
            <br />
            {formatBytes(part.size)}
          </small>
        </>
      );
  }
  return (
    <a className={`attachment attachment-${state.kind}`} onClick={click}>
      {content}
    </a>
  );
}
