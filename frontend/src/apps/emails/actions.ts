import { createElement, Fragment, type ReactNode } from "react";
import type { OpenSendWindowOptions } from "../../models/others";
import type { ColumnStore, ColumnStores } from "../../stores/columns";
import type { ControlInputStore } from "../../stores/controlInput";
import { currentLocation, SPECIAL_FOLDER_NAMES, SPECIAL_FOLDERS, type BaseEmailStore, type EmailThread } from "../../stores/emails";
import type { FilterStore } from "../../stores/filter";
import type { EmailLoader } from "../../stores/mainEmails";
import { messageOf, type RequestStore } from "../../stores/request";
import type { SettingsStore } from "../../stores/settings";
import { capitalise } from "../../util/format";
import type { ThreadItemState } from "../../stores/itemMarks";
import type { ThreadItem } from "../../stores/threadItem";
import { log } from "../../util/log";

/** The red item's tooltip: the failed action and why it failed. */
const failureText = (action: string, error: unknown) => `${action}: ${messageOf(error)}`;

export type ActiveEmailStore = BaseEmailStore & EmailLoader;

/** What the actions need of the thread view. */
export interface ThreadView {
  readonly isOpen: boolean;
  /** False when the view cannot show threads (then nothing opened). */
  open(item: ThreadItem, thread: EmailThread, onClose: () => void): boolean | void;
  close(show?: boolean): void;
}

/** What the actions need of the keyboard controller's selection. */
export interface Selection {
  currentComponent: ThreadItem | null;
  setThreadComponent(item: ThreadItem | null): void;
  setMovingCurrentThread(item?: ThreadItem): void;
}

/** A dragged thread (item type "email"); the move chooser makes one too. */
export interface DragItem {
  /** The thread's UIDs in the source column's folder. */
  messageUids: number[];
  oldColumn: string;
  /** The account of the thread's newest message. */
  accountName: string;
  sourceThreadComponent: ThreadItem;
  thread: EmailThread;
}

export const DRAG_TYPE = "email";

export interface ChooserOption {
  value: string;
  label: string;
}

export interface ActionDeps {
  settings: SettingsStore;
  requests: RequestStore;
  columns: ColumnStores;
  /** The active e-mail store (the search store while searching). */
  emails: () => ActiveEmailStore;
  controlInput: ControlInputStore;
  filter: FilterStore;
  threadView: ThreadView;
  openSendWindow: (options: OpenSendWindowOptions) => Promise<void>;
}

function uidIn(message: EmailThread[number], folder: string): number | undefined {
  return Object.hasOwn(message.folderUids, folder) ? message.folderUids[folder] : undefined;
}

export function makeDragItem(item: ThreadItem): DragItem {
  const messageUids: number[] = [];
  for (const m of item.thread) {
    const uid = uidIn(m, item.folder);
    if (uid !== undefined) messageUids.push(uid);
  }
  return {
    messageUids,
    oldColumn: item.folder,
    accountName: item.thread[0]?.accountName ?? "",
    sourceThreadComponent: item,
    thread: item.thread,
  };
}

/** May the drag item be dropped on the folder's column or sidebar entry? */
export function canDropOn(drag: DragItem, folder: string): boolean {
  return drag.oldColumn !== folder;
}

/** The thread's UIDs by folder, over every folder of every message the filter accepts. */
export function uidsByFolder(thread: EmailThread, accept: ((folder: string) => boolean) | null): Map<string, number[]> {
  const byFolder = new Map<string, number[]>();
  for (const m of thread) {
    for (const folder of Object.keys(m.folderUids)) {
      if (accept && !accept(folder)) continue;
      const uids = byFolder.get(folder);
      if (uids) uids.push(m.folderUids[folder]);
      else byFolder.set(folder, [m.folderUids[folder]]);
    }
  }
  return byFolder;
}

type Operation = (store: ActiveEmailStore, account: string, folder: string, uids: number[]) => Promise<void>;

interface MultiFolderPlan {
  filter: ((folder: string) => boolean) | null;
  operation: Operation;
  failure: string;
}

const archivable = (folder: string) => folder === "inbox" || !SPECIAL_FOLDERS.has(folder);

/** Which buttons a thread item shows in its column. */
export function threadButtons(folder: string) {
  const spam = folder === "trash" || folder === "junk";
  return {
    star: !spam,
    move: true,
    archive: !spam && folder !== "archive" && folder !== "drafts",
    restore: spam,
    trash: true,
  };
}

/** The thread actions of the board's items. */
export class ThreadActions {
  /** The keyboard controller; set when it is connected. */
  selection: Selection | null = null;

  constructor(private readonly deps: ActionDeps) {}

  /** Is the thread deleted for good when trashed here? */
  deletesOnTrash(item: ThreadItem): boolean {
    if (item.folder === "trash") return true;
    return Boolean(this.deps.settings.getAccountSettings(item.newest()?.accountName ?? "")?.settings.deleteOnTrash);
  }

  private archivePlan(): MultiFolderPlan {
    return {
      filter: archivable,
      operation: (store, account, folder, uids) => store.moveEmails(account, uids, folder, "archive"),
      failure: "Failed to archive emails",
    };
  }

  private trashPlan(item: ThreadItem): MultiFolderPlan {
    if (item.folder === "trash") {
      // The trash column lists only the trashed messages of a thread: its
      // copies elsewhere were never shown here and must not be deleted.
      return { filter: (f) => f === "trash", operation: deleteOp, failure: "Failed to delete emails" };
    }
    if (this.deletesOnTrash(item)) return { filter: null, operation: deleteOp, failure: "Failed to delete emails" };
    return {
      filter: (f) => f !== "trash",
      operation: (store, account, folder, uids) => store.moveEmails(account, uids, folder, "trash"),
      failure: "Failed to trash emails",
    };
  }

  private restorePlan(item: ThreadItem): MultiFolderPlan {
    return {
      filter: (f) => f === item.folder,
      operation: (store, account, folder, uids) => store.moveEmails(account, uids, folder, "inbox"),
      failure: "Failed to restore emails",
    };
  }

  /** Would archiving the item do anything? */
  canArchive(item: ThreadItem): boolean {
    return !item.isBusy() && uidsByFolder(item.thread, archivable).size > 0;
  }

  canTrash(item: ThreadItem): boolean {
    return !item.isBusy() && uidsByFolder(item.thread, this.trashPlan(item).filter).size > 0;
  }

  handleClickArchive(item: ThreadItem): void {
    if (item.isBusy()) {
      log.info("Thread locked, not archiving!");
      return;
    }
    this.multiFolder(item, "archiving", this.archivePlan());
  }

  handleClickTrash(item: ThreadItem): void {
    if (item.isBusy()) {
      log.info("Thread locked, not trashing!");
      return;
    }
    this.multiFolder(item, "trashing", this.trashPlan(item));
  }

  handleClickRestore(item: ThreadItem): void {
    if (item.folder === "inbox") {
      log.info("Thread already in inbox!");
      return;
    }
    if (item.isBusy()) {
      log.info("Thread locked, not restoring!");
      return;
    }
    this.multiFolder(item, "restoring", this.restorePlan(item));
  }

  /**
   * Hides the thread at once and queues the plan's operation for each of its
   * folders; an undo, or a failed commit (then marked "error"), shows it
   * again. Returns false, doing nothing, when no folder is to be changed.
   */
  private multiFolder(item: ThreadItem, busy: "archiving" | "trashing" | "restoring", plan: MultiFolderPlan): boolean {
    const { requests, columns } = this.deps;
    const byFolder = uidsByFolder(item.thread, plan.filter);
    if (byFolder.size === 0) {
      log.info(`Nothing to change in thread ${item.thread.hash} from ${item.folder}`);
      return false;
    }
    const account = item.newest()?.accountName ?? "";
    const store = this.deps.emails();
    const column = columns.columnStore(item.folder);
    const hash = item.thread.hash;
    const restore: Partial<ThreadItemState> = { [busy]: false, locked: false };

    item.setState({ [busy]: true, locked: true });
    column.hideThread(hash);

    const undo = (extra: Partial<ThreadItemState> = {}) => {
      const state = { ...restore, ...extra };
      // The hidden item has left the column: the one that shows the thread
      // again takes the marks when it mounts.
      if (!item.mounted) column.pendingItemStates.set(hash, state);
      column.showThread(hash);
      if (item.mounted) item.setState(state);
    };
    const commit = (closing?: boolean) => {
      const all = Promise.all([...byFolder].map(([folder, uids]) => plan.operation(store, account, folder, uids)));
      if (closing) {
        all.catch((error: unknown) => log.error(`[actions] ${plan.failure} while closing`, error));
        return;
      }
      all.catch((error: unknown) => {
        undo({ error: true, failure: failureText(plan.failure, error) });
        requests.addError(plan.failure, error);
      });
    };
    requests.addUndoable(commit, () => undo());
    for (const folder of byFolder.keys()) {
      store.onScrollFolder(folder, false, [account]).catch((error: unknown) => log.error(`[actions] Topping up ${folder} failed`, error));
    }
    return true;
  }

  /**
   * Moves (or, out of the inbox of an account that copies, copies) the
   * dragged thread to the target folder: the source item shows as moving, the
   * target lists an incoming copy, and the server hears of it after the undo
   * delay. A failure undoes it and marks the source item "error".
   */
  moveThreadTo(drag: DragItem, target: string, mark?: () => void): void {
    const { requests, columns, settings } = this.deps;
    const source = drag.sourceThreadComponent;
    // The chooser lists the thread's own folder too: a move there would
    // change nothing and leave the item locked for good.
    if (!canDropOn(drag, target)) {
      log.info("Not moving thread to its own folder!");
      return;
    }
    (mark ?? (() => source.setIsMoving()))();
    const account = drag.accountName;
    const copy = drag.oldColumn === "inbox" && Boolean(settings.getAccountSettings(account)?.settings.copyFromInbox);
    const store = this.deps.emails();
    const targetColumn = columns.columnStore(target);
    const incoming = targetColumn.addIncomingThread(drag.thread);

    const undo = () => {
      source.undoSetIsMoving();
      targetColumn.removeIncomingThread(incoming);
    };
    const commit = (closing?: boolean) => {
      const run = copy ? store.copyEmails(account, drag.messageUids, drag.oldColumn, target) : store.moveEmails(account, drag.messageUids, drag.oldColumn, target);
      if (closing) {
        run.catch((error: unknown) => log.error("[actions] Moving emails while closing failed", error));
        return;
      }
      run.then(
        async () => {
          const options = { accountNames: [account] };
          // A sync records its own failures; the copy leaves either way.
          const quiet = (error: unknown) => log.error("[actions] Sync after a move failed", error);
          const oldSync = store.syncFolderEmails(drag.oldColumn, options).catch(quiet);
          await store.syncFolderEmails(target, options).catch(quiet);
          targetColumn.removeIncomingThread(incoming);
          if (copy) {
            // The inbox keeps a copied thread: it is free to act on again.
            await oldSync;
            source.undoSetIsMoving();
          }
        },
        (error: unknown) => {
          undo();
          const action = copy ? "Failed to copy emails" : "Failed to move emails";
          source.setState({ error: true, failure: failureText(action, error) });
          requests.addError(action, error);
        },
      );
    };
    requests.addUndoable(commit, undo);
  }

  /** Stars or unstars the thread's messages in this column's folder; not undoable. */
  async handleClickStar(item: ThreadItem): Promise<void> {
    if (item.isBusy()) {
      log.info("Thread locked, not starring!");
      return;
    }
    const column = this.deps.columns.columnStore(item.folder);
    const starred = column.marksOf(item.thread).starred;
    const account = item.newest()?.accountName ?? "";
    const uids = makeDragItem(item).messageUids;
    const store = this.deps.emails();
    const change = column.changeMarks(item.thread, { starred: !starred }, false);
    item.setState({ starring: true, locked: true });
    try {
      if (starred) await store.unstarEmails(account, item.folder, uids);
      else await store.starEmails(account, item.folder, uids);
      change.done();
      item.setState({ starring: false, locked: false });
    } catch (error) {
      change.failed();
      const action = starred ? "Failed to unstar emails" : "Failed to star emails";
      item.setState({ starring: false, locked: false, error: true, failure: failureText(action, error) });
      this.deps.requests.addError(action, error);
    }
  }

  /** The move chooser's choices: the account folders, then the special folders. */
  moveChoices(): ChooserOption[] {
    const folders = this.deps.filter.props.folderNames.map((name) => ({ value: name, label: name }));
    return [...folders, ...SPECIAL_FOLDER_NAMES.map((alias) => ({ value: alias, label: capitalise(alias) }))];
  }

  handleClickMove(item: ThreadItem): void {
    if (item.isBusy()) {
      log.info("Thread locked, not moving!");
      return;
    }
    const subject = item.newest()?.subject ?? "";
    const header: ReactNode = createElement(Fragment, null, "Move ", createElement("b", null, subject), "...");
    this.deps.controlInput.open(
      (choice) => {
        const option = choice as ChooserOption | null;
        if (!option) return;
        const selection = this.selection;
        this.moveThreadTo(makeDragItem(item), option.value, selection ? () => selection.setMovingCurrentThread(item) : undefined);
      },
      { header, options: this.moveChoices() },
    );
  }

  private openSend(item: ThreadItem, mode: NonNullable<OpenSendWindowOptions["mode"]>): void {
    const newest = item.newest();
    if (!newest) return;
    const { folder, uid } = currentLocation(newest);
    this.deps
      .openSendWindow({ mode, accountName: newest.accountName, folderName: folder, uid })
      .catch((error: unknown) => this.deps.requests.addError("Failed to open the compose window", error));
  }

  handleClickReply(item: ThreadItem): void {
    this.openSend(item, "reply");
  }

  handleClickReplyAll(item: ThreadItem): void {
    this.openSend(item, "reply-all");
  }

  handleClickForward(item: ThreadItem): void {
    this.openSend(item, "forward");
  }

  /** Opens the item's thread in the thread view, or closes the view when it shows this item. */
  handleClick(item: ThreadItem): void {
    const view = this.deps.threadView;
    if (item.state.open) {
      view.close();
      return;
    }
    if (!item.state.hover && this.selection && this.selection.currentComponent !== item) this.selection.setThreadComponent(item);
    if (view.open(item, item.thread, () => item.setState({ open: false })) === false) return;
    markOpenedRead(this.deps.emails(), this.deps.columns.columnStore(item.folder), item.thread);
    item.setState({ open: true });
  }
}

/**
 * An opened thread shows read at once, and its messages are read in the
 * e-mail store (every column listing the thread follows at the rebuild):
 * the server marks them read as the view fetches them, and the back end
 * keeps that mark, so no sync reports it back.
 */
export function markOpenedRead(store: BaseEmailStore, column: ColumnStore, thread: EmailThread): void {
  if (!column.marksOf(thread).unread) return;
  store.setEmailsRead(thread.map((m) => m.accountMessageId));
  store.processEmailChanges();
  column.showMarks(thread, { unread: false });
}

const deleteOp: Operation = (store, account, folder, uids) => store.deleteEmails(account, folder, uids);
