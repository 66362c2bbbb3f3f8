import { EmailsService } from "../../bridge/services";
import type { Email } from "../../models/types";
import { composeQuote, type ComposeMode } from "./compose";
import { log } from "../../util/log";

export interface SendAppProps {
  message?: Email;
  messageContent?: string;
  mode?: ComposeMode;
}

export const LOAD_FAILED = "failed to load reply to email";

const MODES: readonly string[] = ["reply", "reply-all", "forward"];

/**
 * Fetches the message a reply or forward answers and builds its quote. A
 * failure opens a new message whose editor says so; it never rejects.
 */
export async function prepareSend(query: URLSearchParams): Promise<SendAppProps> {
  const mode = query.get("mode") ?? "";
  try {
    if (!MODES.includes(mode)) throw new Error(`unknown compose mode: ${mode}`);
    const uid = query.get("uid") ?? "";
    if (!/^\d+$/.test(uid)) throw new Error(`bad uid: ${uid}`);
    const [message, content] = await EmailsService.GetAccountFolderEmailAndContent(
      query.get("accountName") ?? "",
      query.get("folderName") ?? "",
      Number(uid),
    );
    if (!message) throw new Error("no message");
    return { message, messageContent: composeQuote(message, content?.data ?? ""), mode: mode as ComposeMode };
  } catch (err) {
    log.error("[send] failed to load reply to email", err instanceof Error ? err.message : err);
    return { messageContent: LOAD_FAILED };
  }
}
