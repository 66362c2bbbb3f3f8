import { ThreadActions, type ThreadView } from "../apps/emails/actions";
import { initialThreadState } from "../stores/itemMarks";
import { ThreadItem } from "../stores/threadItem";
import type { MockBackend } from "../mock/backend";
import { AppService } from "../bridge/services";
import { ControlInputStore } from "../stores/controlInput";
import type { EmailThread, StoredEmail } from "../stores/emails";
import { DEFAULT_UNDO_MS } from "../stores/request";
import { summariseThread } from "../threading/summary";
import { email } from "./emails";
import { makeLoadingKit } from "./loading";

/** The undo delay of the kit's request store (it has no settings of its own to read). */
export const UNDO_MS = DEFAULT_UNDO_MS;

/** The thread view as the actions see it: whether it is open, and what opened and closed it. */
export class RecordingThreadView implements ThreadView {
  isOpen = false;
  opened: ThreadItem[] = [];
  closes = 0;
  private onClose: (() => void) | null = null;

  open(item: ThreadItem, _thread: EmailThread, onClose: () => void): void {
    this.onClose?.();
    this.isOpen = true;
    this.opened.push(item);
    this.onClose = onClose;
  }

  close(): void {
    this.closes++;
    if (!this.isOpen) return;
    this.isOpen = false;
    const done = this.onClose;
    this.onClose = null;
    done?.();
  }
}

/** The main window's stores with thread actions over the mock back end; undo delay UNDO_MS. */
export function makeActionKit(backend: MockBackend) {
  const kit = makeLoadingKit(backend);
  const requests = kit.requests;
  const controlInput = new ControlInputStore();
  const threadView = new RecordingThreadView();
  const actions = new ThreadActions({
    settings: kit.settings,
    requests,
    columns: kit.columns,
    emails: () => kit.main,
    controlInput,
    filter: kit.filter,
    threadView,
    openSendWindow: (options) => AppService.OpenSendWindow(options),
  });
  return { ...kit, controlInput, threadView, actions };
}

export type ActionKit = ReturnType<typeof makeActionKit>;

let serial = 0;

/** A thread of stored messages, each given by its folders and UIDs there (newest first). */
export function threadOf(messages: Array<Record<string, number>>, account = "Work", flags: string[] = ["\\Seen"]): EmailThread {
  const stored = messages.map((folderUids, i): StoredEmail => {
    const id = `<t${++serial}@x>`;
    const first = Object.keys(folderUids)[0];
    return {
      ...email({ account, folder: first, uid: folderUids[first], id, date: `2026-01-${String(20 - i).padStart(2, "0")}T10:00:00Z`, flags }),
      accountMessageId: `${account}-${id}`,
      folderUids: { ...folderUids },
      originalReferences: [],
    };
  });
  return summariseThread(stored);
}

/** A thread item on show in the folder's column. */
export function itemOf(thread: EmailThread, folder: string): ThreadItem {
  const item = new ThreadItem(thread, folder, initialThreadState(thread));
  item.mounted = true;
  return item;
}
