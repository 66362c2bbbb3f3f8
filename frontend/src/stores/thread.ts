import { EmailsService } from "../bridge/services";
import type { BodyPartResp, FetchPartsMap, FetchPartsResp } from "../models/emails";
import { FLAG_SEEN, type Address, type BodyPart } from "../models/types";
import type { ColumnStores } from "./columns";
import { addressKey } from "./contacts";
import { currentLocation, type EmailThread, type StoredEmail } from "./emails";
import { messageOf, type RequestStore } from "./request";
import { Store } from "./store";
import { log } from "../util/log";

// The open thread of the main window: its messages with their display parts,
// fetched when it opens. One thread is open at a time; results that arrive
// for a thread no longer open are dropped.

/** A message as the thread view shows it. */
export interface ViewMessage extends StoredEmail {
  /** The display part's data; empty when none came. */
  body: string;
  trusted: boolean;
  /** Every sender always shows images (a message without senders does not). */
  showImages: boolean;
}

export interface ThreadProps {
  thread: EmailThread | null;
  messages: ViewMessage[] | null;
  fetching: boolean;
}

export const FAILED_TO_LOAD = "Failed to load this email";

/**
 * What a message shows when its part could not be fetched: the back end's
 * words when the server refused the account's credentials (they say where to
 * enter new ones), else FAILED_TO_LOAD. Shown as text in the untrusted frame.
 */
export function failedBody(error: unknown): string {
  const cause = typeof error === "object" && error !== null ? (error as { cause?: { credentialsRefused?: unknown } }).cause : undefined;
  if (!cause?.credentialsRefused) return FAILED_TO_LOAD;
  return messageOf(error).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export const EMPTY_PART: BodyPart = { partID: [], partStr: "", type: "", encoding: "", size: 0, contentID: "", description: "" };

/** Unread messages and the newest start open; the rest show their header only. */
export function startsOpen(message: StoredEmail, last: boolean): boolean {
  return last || !message.flags.includes(FLAG_SEEN);
}

/** The part the view fetches for a message: its HTML part, else its display part, else an empty one. */
export function displayPart(message: StoredEmail): BodyPart {
  return message.partHTML ?? message.partDisplay ?? EMPTY_PART;
}

export interface ThreadStoreDeps {
  columns: Pick<ColumnStores, "columnStore">;
  /** The folders of the current column group. */
  currentColumns: () => string[];
  requests: Pick<RequestStore, "doFetchRequest" | "addError">;
  contacts: { shouldSendersShowImages(addresses: Address[]): Promise<Record<string, boolean>> };
  fetchParts?: (account: string, folder: string, parts: FetchPartsMap) => Promise<FetchPartsResp>;
}

export class ThreadStore extends Store<ThreadProps> {
  isOpen = false;
  /** The column the open thread was opened from. */
  column: string | null = null;
  onClose: (() => void) | null = null;
  /** Counts loads: a result belongs to the newest load of the open thread only. */
  private load = 0;
  /**
   * Whether each message of the open thread shows its body, by message,
   * decided by the opening rule as the message joins the view. A reload of
   * the open thread keeps it: the view marks what it shows read, and by the
   * rule those messages would come back closed.
   */
  private readonly openMessages = new Map<string, boolean>();

  constructor(private readonly deps: ThreadStoreDeps) {
    super({ thread: null, messages: null, fetching: false });
  }

  /** Opens a thread beside its column; the one open before closes without showing the columns. */
  open(column: string, thread: EmailThread, onClose: (() => void) | null): Promise<void> {
    if (this.isOpen) this.close(false);
    this.hideOtherColumns(column);
    this.openMessages.clear();
    this.onClose = onClose;
    this.column = column;
    this.isOpen = true;
    this.props.messages = [];
    this.props.thread = thread;
    this.triggerUpdate();
    return this.loadThread(thread);
  }

  /** The open thread changed (a message came or went): its messages are loaded again. */
  reload(thread: EmailThread): Promise<void> {
    this.props.thread = thread;
    this.triggerUpdate(["thread"]);
    return this.loadThread(thread);
  }

  close(show = true): void {
    if (!this.isOpen) return;
    this.load++;
    this.openMessages.clear();
    this.props.thread = null;
    this.props.messages = null;
    this.props.fetching = false;
    if (show) {
      this.showAllColumns();
      this.triggerUpdate();
    }
    const onClose = this.onClose;
    this.onClose = null;
    this.column = null;
    this.isOpen = false;
    onClose?.();
  }

  /** Whether a message of the open thread shows its body. */
  isMessageOpen(message: StoredEmail): boolean {
    return this.openMessages.get(message.accountMessageId) ?? false;
  }

  setMessageOpen(message: StoredEmail, open: boolean): void {
    this.openMessages.set(message.accountMessageId, open);
  }

  hideOtherColumns(column: string): void {
    for (const folder of this.deps.currentColumns()) {
      const store = this.deps.columns.columnStore(folder);
      store.props.hidden = folder !== column;
      store.props.open = folder === column;
      store.triggerUpdate(["hidden", "open"]);
    }
  }

  showAllColumns(): void {
    for (const folder of this.deps.currentColumns()) {
      const store = this.deps.columns.columnStore(folder);
      store.props.hidden = false;
      store.props.open = false;
      store.triggerUpdate(["hidden", "open"]);
    }
  }

  /** Fetches every message's display part, one request per account and folder, beside the sender look-up. */
  async loadThread(thread: EmailThread): Promise<void> {
    const load = ++this.load;
    const ordered = [...thread].sort((a, b) => dateOf(a) - dateOf(b));
    // Decided as each message joins the view, before anything marks it read.
    ordered.forEach((m, i) => {
      if (!this.openMessages.has(m.accountMessageId)) this.openMessages.set(m.accountMessageId, startsOpen(m, i === ordered.length - 1));
    });
    const { requests, contacts } = this.deps;
    const fetchParts = this.deps.fetchParts ?? EmailsService.GetAccountFolderEmailsContentParts;
    // Each sender once: the look-up asks the back end one address after
    // another, and a newsletter thread repeats one sender in every message.
    const senders = [...new Map(thread.flatMap((m) => m.from).map((a) => [addressKey(a), a])).values()];

    // account -> folder -> uid -> message
    const groups = new Map<string, Map<string, Map<number, StoredEmail>>>();
    for (const message of thread) {
      const home = currentLocation(message);
      const folders = groups.get(message.accountName) ?? new Map<string, Map<number, StoredEmail>>();
      groups.set(message.accountName, folders);
      const uids = folders.get(home.folder) ?? new Map<number, StoredEmail>();
      folders.set(home.folder, uids);
      uids.set(home.uid, message);
    }

    this.props.fetching = true;
    this.triggerUpdate(["fetching"]);

    const parts = new Map<StoredEmail, BodyPartResp | null>();
    const requestsDone: Promise<void>[] = [];
    for (const [account, folders] of groups) {
      for (const [folder, uids] of folders) {
        const wanted: FetchPartsMap = {};
        for (const [uid, message] of uids) wanted[String(uid)] = displayPart(message);
        requestsDone.push(
          requests
            .doFetchRequest(`Fetch ${uids.size} parts in ${account}/${folder}`, () => fetchParts(account, folder, wanted))
            .then(
              (resp) => {
                for (const [uid, message] of uids) parts.set(message, resp[String(uid)] ?? null);
              },
              (error: unknown) => {
                requests.addError("Failed to load threads", error);
                const data = failedBody(error);
                for (const message of uids.values()) parts.set(message, { ...displayPart(message), data, trusted: false });
              },
            ),
        );
      }
    }
    const [allowed] = await Promise.all([
      contacts.shouldSendersShowImages(senders).catch((error: unknown) => {
        // Images stay blocked everywhere; the thread still opens.
        requests.addError("Failed to get folder email parts", error);
        return {} as Record<string, boolean>;
      }),
      Promise.all(requestsDone),
    ]);

    if (load !== this.load || !this.isOpen) {
      log.info("Ignoring returned emails, thread already closed!");
      return;
    }
    const messages = ordered.map((m): ViewMessage => {
      const part = parts.get(m) ?? null;
      return {
        ...m,
        body: part?.data ?? "",
        trusted: part?.trusted ?? false,
        showImages: m.from.length > 0 && m.from.every((a) => allowed[addressKey(a)] === true),
      };
    });
    this.props.messages = messages;
    this.props.fetching = false;
    this.triggerUpdate();
  }
}

function dateOf(m: StoredEmail): number {
  const t = m.date ? Date.parse(m.date) : 0;
  return Number.isNaN(t) ? 0 : t;
}
