import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../../mock/backend";
import { incomingHash } from "../../stores/columns";
import { PROCESS_DEBOUNCE_MS, type EmailThread } from "../../stores/emails";
import { itemOf, makeActionKit, threadOf, UNDO_MS, type ActionKit } from "../../testing/actions";
import { connectMock } from "../../testing/page";
import { makeDragItem, threadButtons } from "./actions";

const MOVE = "EmailsService.MoveAccountFolderEmails";
const COPY = "EmailsService.CopyAccountFolderEmails";
const DELETE = "EmailsService.DeleteAccountFolderEmails";
const FLAG = "EmailsService.FlagAccountFolderEmails";
const UNFLAG = "EmailsService.UnflagAccountFolderEmails";
const SYNC = "EmailsService.SyncAccountFolderEmails";

let backend: MockBackend;
let kit: ActionKit;
beforeEach(() => {
  vi.useFakeTimers();
  backend = connectMock();
  kit = makeActionKit(backend);
});
afterEach(() => {
  vi.useRealTimers();
});

const changes = () => [MOVE, COPY, DELETE].flatMap((m) => backend.callsOf(m).map((c) => [m.split(".")[1], ...c.args]));
const setAccount = (patch: Record<string, boolean>) => Object.assign(kit.settings.getAccountSettings("Work")!.settings, patch);
const pending = () => kit.requests.props.pendingRequests.length;

async function afterUndoDelay() {
  await vi.advanceTimersByTimeAsync(UNDO_MS);
  await vi.advanceTimersByTimeAsync(0);
}

interface ActionCase {
  name: string;
  folder: string;
  messages: Array<Record<string, number>>;
  run: "archive" | "trash" | "restore";
  expected: unknown[][];
  deleteOnTrash?: boolean;
}

describe("thread actions on several folders", () => {
  it.each<ActionCase>([
    {
      name: "archive moves the inbox and custom-folder messages, the sent one stays",
      folder: "inbox",
      messages: [{ inbox: 11 }, { sent: 12 }, { Projects: 13 }],
      run: "archive",
      expected: [
        ["MoveAccountFolderEmails", "Work", "inbox", "archive", [11]],
        ["MoveAccountFolderEmails", "Work", "Projects", "archive", [13]],
      ],
    },
    {
      name: "trash elsewhere moves every folder's messages to the trash",
      folder: "inbox",
      messages: [{ inbox: 11, Projects: 14 }, { sent: 12 }, { trash: 15 }],
      run: "trash",
      expected: [
        ["MoveAccountFolderEmails", "Work", "inbox", "trash", [11]],
        ["MoveAccountFolderEmails", "Work", "Projects", "trash", [14]],
        ["MoveAccountFolderEmails", "Work", "sent", "trash", [12]],
      ],
    },
    {
      name: "trash in the trash column deletes only the trashed messages",
      folder: "trash",
      messages: [{ trash: 21 }, { inbox: 11 }, { sent: 12, trash: 22 }],
      run: "trash",
      expected: [["DeleteAccountFolderEmails", "Work", "trash", [21, 22]]],
    },
    {
      name: "trash with deleteOnTrash deletes in every folder",
      folder: "inbox",
      deleteOnTrash: true,
      messages: [{ inbox: 11 }, { sent: 12 }],
      run: "trash",
      expected: [
        ["DeleteAccountFolderEmails", "Work", "inbox", [11]],
        ["DeleteAccountFolderEmails", "Work", "sent", [12]],
      ],
    },
    {
      name: "restore moves this column's messages to the inbox",
      folder: "trash",
      messages: [{ trash: 21 }, { sent: 12 }],
      run: "restore",
      expected: [["MoveAccountFolderEmails", "Work", "trash", "inbox", [21]]],
    },
    { name: "restore from the inbox does nothing", folder: "inbox", messages: [{ inbox: 11 }], run: "restore", expected: [] },
    { name: "archive in sent does nothing", folder: "sent", messages: [{ sent: 12 }], run: "archive", expected: [] },
  ])("$name", async ({ folder, messages, run, expected, deleteOnTrash }) => {
    setAccount({ deleteOnTrash: Boolean(deleteOnTrash) });
    const item = itemOf(threadOf(messages), folder);
    const column = kit.columns.columnStore(folder);
    if (run === "archive") kit.actions.handleClickArchive(item);
    else if (run === "trash") kit.actions.handleClickTrash(item);
    else kit.actions.handleClickRestore(item);

    const acts = expected.length > 0;
    expect(column.hiddenThreadHashes.has(item.thread.hash)).toBe(acts);
    expect(item.state.locked).toBe(acts);
    expect(pending()).toBe(acts ? 1 : 0);
    expect(changes()).toEqual([]);
    await afterUndoDelay();
    expect(changes()).toEqual(expected);
  });

  it("undo shows the thread again; a failed commit shows it marked error and records the failure", async () => {
    const item = itemOf(threadOf([{ inbox: 11 }]), "inbox");
    const column = kit.columns.columnStore("inbox");
    kit.actions.handleClickArchive(item);
    kit.requests.undo();
    expect(column.hiddenThreadHashes.size).toBe(0);
    expect(item.state).toMatchObject({ archiving: false, locked: false, error: false });
    await afterUndoDelay();
    expect(changes()).toEqual([]);

    backend.fail(MOVE, { message: "NO [TRYCREATE] no archive" });
    kit.actions.handleClickTrash(item);
    // The hidden item left its column: the one that shows the thread again takes the marks.
    item.mounted = false;
    await afterUndoDelay();
    expect(column.hiddenThreadHashes.size).toBe(0);
    expect(column.pendingItemStates.get(item.thread.hash)).toEqual({ trashing: false, locked: false, error: true, failure: "Failed to trash emails: NO [TRYCREATE] no archive" });
    expect(kit.requests.props.requestErrors[0]).toMatchObject({ action: "Failed to trash emails", message: "NO [TRYCREATE] no archive" });
  });

  it("a locked item refuses every action", async () => {
    const item = itemOf(threadOf([{ inbox: 11 }]), "inbox");
    item.setState({ locked: true });
    kit.actions.handleClickArchive(item);
    kit.actions.handleClickTrash(item);
    kit.actions.handleClickRestore(itemOf(item.thread, "trash"));
    await kit.actions.handleClickStar(item);
    kit.actions.handleClickMove(item);
    expect(pending()).toBe(0);
    expect(kit.controlInput.props.open).toBe(false);
    await afterUndoDelay();
    expect(changes()).toEqual([]);
    expect(backend.callsOf(FLAG)).toEqual([]);
  });
});

describe("moveThreadTo", () => {
  it.each([
    { name: "moves out of the inbox", copyFromInbox: false, from: "inbox", method: MOVE },
    { name: "copies out of the inbox with copyFromInbox", copyFromInbox: true, from: "inbox", method: COPY },
    { name: "moves out of other folders with copyFromInbox", copyFromInbox: true, from: "Projects", method: MOVE },
  ])("$name", async ({ copyFromInbox, from, method }) => {
    setAccount({ copyFromInbox });
    const item = itemOf(threadOf([{ [from]: 11 }, { sent: 12 }]), from);
    const target = kit.columns.columnStore("archive");
    kit.actions.moveThreadTo(makeDragItem(item), "archive");
    expect(item.state).toMatchObject({ moving: true, locked: true });
    const [incoming] = target.props.incomingThreads;
    expect(incoming.hash).toBe(incomingHash(item.thread.hash));
    expect(incoming.isIncoming).toBe(true);

    await afterUndoDelay();
    expect(changes()).toEqual([[method.split(".")[1], "Work", from, "archive", [11]]]);
    // Then both folders are synchronised for that account, and the copy leaves.
    await vi.waitFor(() => expect(target.props.incomingThreads).toEqual([]));
    expect(backend.callsOf(SYNC).map((c) => c.args)).toEqual([
      ["Work", from],
      ["Work", "archive"],
    ]);
    // A copied thread stays in the inbox, free to act on again; a moved one leaves with the next rebuild.
    const copied = method === COPY;
    await vi.waitFor(() => expect(item.state).toMatchObject({ moving: !copied, locked: !copied }));
  });

  it("undo clears the mark and removes the incoming copy; a failed move does the same and marks the item error", async () => {
    const item = itemOf(threadOf([{ inbox: 11 }]), "inbox");
    const target = kit.columns.columnStore("Projects");
    kit.actions.moveThreadTo(makeDragItem(item), "Projects");
    kit.requests.undo();
    expect(item.state).toMatchObject({ moving: false, locked: false });
    expect(target.props.incomingThreads).toEqual([]);

    backend.fail(MOVE, { message: "connection reset", cause: { error: "connection reset", isNetwork: true } });
    kit.actions.moveThreadTo(makeDragItem(item), "Projects");
    await afterUndoDelay();
    expect(item.state).toMatchObject({ moving: false, locked: false, error: true, failure: "Failed to move emails: connection reset" });
    expect(target.props.incomingThreads).toEqual([]);
    expect(kit.requests.props.networkErrors[0]).toMatchObject({ action: "Failed to move emails", message: "connection reset" });
    expect(backend.callsOf(SYNC)).toEqual([]);
  });

  it("the move chooser lists the account folders and the special folders, and a choice moves", async () => {
    kit.filter.props.folderNames = ["Projects", "Receipts"];
    const item = itemOf(threadOf([{ inbox: 11 }]), "inbox");
    kit.actions.handleClickMove(item);
    const { inputHandler, extraProps } = kit.controlInput.props;
    expect((extraProps.options as Array<{ label: string }>).map((o) => o.label)).toEqual([
      "Projects",
      "Receipts",
      "Inbox",
      "Sent",
      "Drafts",
      "Archive",
      "Junk",
      "Trash",
    ]);
    inputHandler!(null);
    inputHandler!({ value: "inbox", label: "Inbox" });
    expect(pending()).toBe(0);
    expect(item.state.locked).toBe(false);
    inputHandler!({ value: "Receipts", label: "Receipts" });
    expect(item.state.moving).toBe(true);
    await afterUndoDelay();
    expect(changes()).toEqual([["MoveAccountFolderEmails", "Work", "inbox", "Receipts", [11]]]);
  });
});

describe("star", () => {
  it("stars, then unstars, the thread's messages in the column's folder and flips the mark", async () => {
    const thread = threadOf([{ inbox: 11, Projects: 31 }, { sent: 12 }]);
    await kit.main.addEmailsToAccountFolder("Work", "inbox", [thread[0]]);
    const item = itemOf(thread, "inbox");
    const marks = () => kit.columns.columnStore("inbox").marksOf(item.thread);
    const starring = kit.actions.handleClickStar(item);
    expect(item.state).toMatchObject({ starring: true, locked: true });
    expect(marks().starred).toBe(false);
    await starring;
    expect(backend.callsOf(FLAG).map((c) => c.args)).toEqual([["Work", "inbox", [11]]]);
    expect(item.state).toMatchObject({ starring: false, locked: false });
    expect(marks().starred).toBe(true);
    expect(kit.main.getEmailFromAccountFolder("Work", "inbox", 11)!.flags).toContain("\\Flagged");

    await kit.actions.handleClickStar(item);
    expect(backend.callsOf(UNFLAG).map((c) => c.args)).toEqual([["Work", "inbox", [11]]]);
    expect(marks().starred).toBe(false);
    expect(kit.main.getEmailFromAccountFolder("Work", "inbox", 11)!.flags).not.toContain("\\Flagged");
  });

  it("a star that another client undoes before any rebuild showed it: the sync's report of the server's mark wins", async () => {
    const column = kit.columns.columnStore("inbox");
    await kit.main.getFolderEmails("inbox", { accountNames: ["Work"], batchSize: 5 });
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    const thread = column.props.threads!.find((t) => t.length === 1 && !t.starred)! as EmailThread;
    const item = itemOf(thread, "inbox");
    await kit.actions.handleClickStar(item);
    expect(column.marksOf(thread).starred).toBe(true);

    backend.account("Work")!.folders.get("INBOX")!.messages.get(thread[0].folderUids.inbox)!.flags = [];
    await kit.main.syncFolderEmails("inbox", { accountNames: ["Work"] });
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    const shown = column.props.threads!.find((t) => t.hash === thread.hash)!;
    expect(shown.starred).toBe(false);
    expect(column.marksOf(shown).starred).toBe(false);
  });

  it("a failed star clears the spinner and the lock, marks the item error and records it", async () => {
    backend.fail(FLAG, { message: "NO read-only" });
    const item = itemOf(threadOf([{ inbox: 11 }]), "inbox");
    await kit.actions.handleClickStar(item);
    expect(item.state).toMatchObject({ starring: false, locked: false, error: true, failure: "Failed to star emails: NO read-only" });
    expect(kit.columns.columnStore("inbox").marksOf(item.thread).starred).toBe(false);
    expect(kit.requests.props.requestErrors[0]).toMatchObject({ action: "Failed to star emails" });
  });
});

describe("open", () => {
  it("reads the thread's messages in the store: every column listing the thread shows it read, no sync needed", async () => {
    for (const folder of ["inbox", "Projects"]) kit.columns.columnStore(folder);
    const [message] = threadOf([{ inbox: 11 }], "Work", []);
    await kit.main.addEmailsToAccountFolder("Work", "inbox", [message]);
    await kit.main.addEmailsToAccountFolder("Work", "Projects", [{ ...message, folderName: "Projects", uid: 31 }]);
    const unread = () => ["inbox", "Projects"].map((folder) => kit.columns.columnStore(folder).props.threads![0].unread);
    kit.main._processEmailChanges();
    expect(unread()).toEqual([true, true]);

    kit.actions.handleClick(itemOf(kit.columns.columnStore("inbox").props.threads![0] as EmailThread, "inbox"));
    expect(kit.threadView.opened).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(PROCESS_DEBOUNCE_MS);
    expect(unread()).toEqual([false, false]);
    expect(backend.callsOf(SYNC)).toEqual([]);
  });
});

describe("buttons", () => {
  it.each([
    ["inbox", { star: true, move: true, archive: true, restore: false, trash: true }],
    ["archive", { star: true, move: true, archive: false, restore: false, trash: true }],
    ["drafts", { star: true, move: true, archive: false, restore: false, trash: true }],
    ["trash", { star: false, move: true, archive: false, restore: true, trash: true }],
    ["junk", { star: false, move: true, archive: false, restore: true, trash: true }],
    ["Projects", { star: true, move: true, archive: true, restore: false, trash: true }],
  ])("in %s", (folder, expected) => {
    expect(threadButtons(folder)).toEqual(expected);
  });

  it("reply, reply all and forward open the compose window for the newest message", async () => {
    const item = itemOf(threadOf([{ inbox: 11 }, { sent: 12 }]), "inbox");
    kit.actions.handleClickReply(item);
    kit.actions.handleClickReplyAll(item);
    kit.actions.handleClickForward(item);
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.callsOf("AppService.OpenSendWindow").map((c) => c.args[0])).toEqual(
      ["reply", "reply-all", "forward"].map((mode) => ({ mode, accountName: "Work", folderName: "inbox", uid: 11 })),
    );
  });

  it("reply opens the newest message where it is now, not where it was first loaded", async () => {
    const thread = threadOf([{ inbox: 11 }]);
    // Archived since it was loaded: the record keeps its first folder and UID.
    thread[0].folderUids = { archive: 31 };
    kit.actions.handleClickReply(itemOf(thread, "archive"));
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.callsOf("AppService.OpenSendWindow").map((c) => c.args[0])).toEqual([
      { mode: "reply", accountName: "Work", folderName: "archive", uid: 31 },
    ]);
  });
});
