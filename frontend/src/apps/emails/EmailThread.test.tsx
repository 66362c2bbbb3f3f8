import { act } from "react";
import { createRoot } from "react-dom/client";
import { DndProvider } from "react-dnd";
import { HTML5Backend } from "react-dnd-html5-backend";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MockBackend } from "../../mock/backend";
import { controlInputStore, getColumnStore, keyboard, mainEmailStore, threadStore } from "../../stores";
import type { EmailThread as Thread } from "../../stores/emails";
import { threadOf } from "../../testing/actions";
import { connectMock } from "../../testing/page";
import { summariseThread } from "../../threading/summary";
import { EmailThread } from "./EmailThread";
import { domBoard, onOpenThreadChanged, threadActions } from "./wiring";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A thread item on the board: its handle, state left by an undo, pointer
// selection, the open thread following its messages, and the thread's
// marks as its column store has them.

let backend: MockBackend;
let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  backend = connectMock();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  // A rebuild a test asked for (an opened thread is read in the store) runs
  // now, not amid the next test's columns.
  act(() => mainEmailStore.flushEmailChanges());
  act(() => root.unmount());
  container.remove();
  keyboard.currentComponent = null;
});

function show(folder: string, threads: Thread[]) {
  act(() =>
    root.render(
      <DndProvider backend={HTML5Backend}>
        <div className="columns">
          <div className="column" data-folder={folder}>
            {threads.map((t) => (
              <EmailThread key={t.hash} thread={t} folder={folder} />
            ))}
          </div>
        </div>
      </DndProvider>,
    ),
  );
}

/** The items of the folder's column, as the keyboard walks them. */
function itemsIn(folder: string) {
  const at = [...container.querySelectorAll<HTMLElement>(".columns > .column")].findIndex((c) => c.dataset.folder === folder);
  return domBoard.columns()[at] ?? [];
}

const mouse = (el: Element, type: "mousemove" | "mouseout") => act(() => void el.dispatchEvent(new MouseEvent(type, { bubbles: true })));

/** The thread with an older parent message found late: its oldest message, and so its key, changes. */
function withParentFoundLate(thread: Thread): Thread {
  const older = threadOf([{ Newsletters: 4 }], "Work", []);
  older[0].date = "2025-12-01T10:00:00Z";
  const grown = summariseThread([...thread, ...older]);
  for (const m of grown) mainEmailStore.emails.set(m.accountMessageId, m);
  expect(grown.hash).not.toBe(thread.hash);
  return grown;
}

describe("a thread item", () => {
  it("takes the state an undo left for it when it shows the thread again", () => {
    const thread = threadOf([{ Receipts: 1 }]);
    getColumnStore("Receipts").pendingItemStates.set(thread.hash, { archiving: false, locked: false, error: true, failure: "Failed to archive emails: NO quota" });
    show("Receipts", [thread]);
    expect(container.querySelector(".email")!.className).toContain("error");
    // The red item names what failed on hover.
    expect(container.querySelector(".email")!.getAttribute("title")).toBe("Failed to archive emails: NO quota");
    expect(getColumnStore("Receipts").pendingItemStates.size).toBe(0);
  });

  it("is selected from the second mouse move, not while the control input is open, and deselected when the pointer leaves", () => {
    const threads = [threadOf([{ Projects: 1 }]), threadOf([{ Projects: 2 }])];
    show("Projects", threads);
    const [a, b] = itemsIn("Projects");
    const el = a.element!;
    mouse(el, "mousemove");
    expect(keyboard.currentComponent).toBeNull();
    mouse(el, "mousemove");
    expect(keyboard.currentComponent).toBe(a);
    expect(el.className).toContain("hover");

    controlInputStore.open(() => undefined);
    mouse(b.element!, "mousemove");
    mouse(b.element!, "mousemove");
    mouse(el, "mouseout");
    expect(keyboard.currentComponent).toBe(a);
    controlInputStore.close(false);

    mouse(el, "mouseout");
    expect(keyboard.currentComponent).toBeNull();
    expect(el.className).not.toContain("hover");
  });

  it("while open, a thread that gains a message is marked read and read again by the thread view", () => {
    const thread = threadOf([{ Newsletters: 1 }], "Work", []);
    show("Newsletters", [thread]);
    const [item] = itemsIn("Newsletters");
    item.setState({ open: true });
    const changed: Thread[] = [];
    const stop = onOpenThreadChanged((t) => changed.push(t));
    const grown = summariseThread([...threadOf([{ Newsletters: 2 }], "Work", []), ...thread]);
    for (const m of grown) mainEmailStore.emails.set(m.accountMessageId, m);
    show("Newsletters", [Object.assign(grown, { hash: thread.hash })]);
    stop();
    expect(changed).toHaveLength(1);
    expect(item.element!.className).not.toContain("unread");
    expect(grown.every((m) => m.flags.includes("\\Seen"))).toBe(true);
  });

  it("keeps the selection when it comes back as a new item, so the arrows go on from it", () => {
    const thread = threadOf([{ Newsletters: 5 }], "Work", []);
    const next = threadOf([{ Newsletters: 3 }], "Work", []);
    next[0].date = "2025-11-01T10:00:00Z";
    show("Newsletters", [thread, next]);
    const [item] = itemsIn("Newsletters");
    keyboard.setThreadComponent(item);
    try {
      // A page brings the thread's parent: its oldest message, and so its key, changes.
      const grown = withParentFoundLate(thread);
      show("Newsletters", [grown, next]);
      const [again, second] = itemsIn("Newsletters");
      expect(again).not.toBe(item);
      expect(keyboard.currentComponent).toBe(again);
      expect(again.element!.className).toContain("hover");
      expect(keyboard.selectNextThread()).toBe(true);
      expect(keyboard.currentComponent).toBe(second);
    } finally {
      keyboard.setThreadComponent(null);
    }
  });

  it("stays the open thread when it comes back as a new item (an older message found late)", () => {
    const thread = threadOf([{ Newsletters: 5 }], "Work", []);
    show("Newsletters", [thread]);
    const [item] = itemsIn("Newsletters");
    threadActions.handleClick(item);
    expect(threadStore.isOpen).toBe(true);
    const changed: Thread[] = [];
    const stop = onOpenThreadChanged((t) => changed.push(t));
    try {
      const grown = withParentFoundLate(thread);
      show("Newsletters", [grown]);
      const [again] = itemsIn("Newsletters");
      expect(again).not.toBe(item);
      expect(again.element!.className).toContain("open");
      expect(changed).toEqual([grown]);
      expect(grown.every((m) => m.flags.includes("\\Seen"))).toBe(true);

      // Other columns' items and threads without the open messages stay closed.
      show("Newsletters", [threadOf([{ Newsletters: 9 }], "Work", []), grown]);
      expect(itemsIn("Newsletters").map((i) => i.state.open)).toEqual([false, true]);

      // Closing the view clears the mark of the item that shows it now.
      act(() => threadStore.close());
      expect(itemsIn("Newsletters")[1].state.open).toBe(false);
    } finally {
      stop();
      threadStore.close();
    }
  });
});

const FLAG = "EmailsService.FlagAccountFolderEmails";
const UNFLAG = "EmailsService.UnflagAccountFolderEmails";

/** The column as it shows after a rebuild brought these threads. */
function rebuild(folder: string, threads: Thread[]) {
  const column = getColumnStore(folder);
  act(() => column.setThreads(threads, { forceProcess: true }));
  show(folder, column.props.threads as Thread[]);
}

/** The column leaves the board (another view is shown), then comes back with its threads. */
function remount(folder: string) {
  act(() => root.render(<div />));
  show(folder, getColumnStore(folder).props.threads as Thread[]);
}

/** The thread again from its messages, as a rebuild makes it. */
const fresh = (thread: Thread) => summariseThread([...thread]);
const itemElement = (folder: string) => itemsIn(folder)[0].element!;
const starShown = (folder: string) => itemElement(folder).querySelector(".email-star") !== null;

describe("a thread item's marks", () => {
  it("a star whose call fails keeps the server's mark; one that succeeds shows once the server said yes", async () => {
    const thread = threadOf([{ Receipts: 1 }], "Work", ["\\Seen", "\\Flagged"]);
    rebuild("Receipts", [thread]);
    backend.fail(UNFLAG, { message: "NO read-only" });
    await act(() => threadActions.handleClickStar(itemsIn("Receipts")[0]));
    expect(starShown("Receipts")).toBe(true);
    expect(itemElement("Receipts").className).toContain("error");

    backend.clearFailures();
    backend.setLatency(30, UNFLAG);
    const unstarring = threadActions.handleClickStar(itemsIn("Receipts")[0]);
    // While the call runs the button spins and the mark is still the server's.
    expect(starShown("Receipts")).toBe(true);
    await act(() => unstarring);
    expect(starShown("Receipts")).toBe(false);
    expect(backend.callsOf(UNFLAG)).toHaveLength(2);
  });

  it("a star done while the column was off the board shows when its items mount again", async () => {
    rebuild("Receipts", [threadOf([{ Receipts: 2 }])]);
    await act(() => threadActions.handleClickStar(itemsIn("Receipts")[0]));
    expect(starShown("Receipts")).toBe(true);
    remount("Receipts");
    expect(starShown("Receipts")).toBe(true);
  });

  it("a rebuild while a star runs keeps it; its mark stays until the server's mark moves", async () => {
    const thread = threadOf([{ Receipts: 3 }]);
    rebuild("Receipts", [thread]);
    backend.setLatency(30, FLAG);
    const starring = threadActions.handleClickStar(itemsIn("Receipts")[0]);
    // A page comes while the call runs, and the column is mounted anew.
    rebuild("Receipts", [fresh(thread)]);
    remount("Receipts");
    expect(starShown("Receipts")).toBe(false);
    await act(() => starring);
    expect(starShown("Receipts")).toBe(true);
    // A sync that has not seen the star yet does not take it away.
    rebuild("Receipts", [fresh(thread)]);
    expect(starShown("Receipts")).toBe(true);
    // The server has it, then another client takes it away: the server's mark shows.
    thread[0].flags = ["\\Seen", "\\Flagged"];
    rebuild("Receipts", [fresh(thread)]);
    thread[0].flags = ["\\Seen"];
    rebuild("Receipts", [fresh(thread)]);
    expect(starShown("Receipts")).toBe(false);
  });

  it("an opened thread shows read at once, through a remount and a sync that has not seen it, until the server's mark moves", () => {
    const thread = threadOf([{ Receipts: 4 }], "Work", []);
    rebuild("Receipts", [thread]);
    const unread = () => itemElement("Receipts").className.includes("unread");
    expect(unread()).toBe(true);
    try {
      act(() => threadActions.handleClick(itemsIn("Receipts")[0]));
      expect(unread()).toBe(false);
      act(() => threadStore.close());
      remount("Receipts");
      rebuild("Receipts", [fresh(thread)]);
      expect(unread()).toBe(false);
      // The sync reports it read; later another client marks it unread again.
      thread[0].flags = ["\\Seen"];
      rebuild("Receipts", [fresh(thread)]);
      expect(unread()).toBe(false);
      thread[0].flags = [];
      rebuild("Receipts", [fresh(thread)]);
      expect(unread()).toBe(true);
    } finally {
      threadStore.close();
    }
  });
});
