import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ThreadItem } from "./threadItem";
import { AppService } from "../bridge/services";
import type { MockBackend } from "../mock/backend";
import { itemOf, makeActionKit, threadOf, type ActionKit } from "../testing/actions";
import { connectMock } from "../testing/page";
import { decodeKey, KEYS, KeyboardController, type KeyEventLike } from "./keyboard";

let backend: MockBackend;
let kit: ActionKit;
let keyboard: KeyboardController;
/** The board's columns, left to right. */
let columns: ThreadItem[][];
const trackEvent = vi.fn();

beforeEach(() => {
  vi.useFakeTimers();
  backend = connectMock();
  kit = makeActionKit(backend);
  columns = [];
  keyboard = new KeyboardController();
  keyboard.connect({
    board: { columns: () => columns.map((c) => c.filter((i) => i.mounted)) },
    actions: kit.actions,
    threadView: kit.threadView,
    search: kit.searchStore,
    controlInput: kit.controlInput,
    undo: () => kit.requests.undo(),
    hideTooltip: () => undefined,
    openSendWindow: (options) => AppService.OpenSendWindow(options),
    trackEvent,
  });
  keyboard.enable();
});
afterEach(() => {
  vi.useRealTimers();
  trackEvent.mockReset();
});

/** A column of single-message threads in the folder, one per UID, right of those made before. */
function column(folder: string, uids: number[]): ThreadItem[] {
  const items = uids.map((uid) => itemOf(threadOf([{ [folder]: uid }]), folder));
  columns.push(items);
  return items;
}

function key(code: number, mods: Partial<KeyEventLike> = {}) {
  const event = { keyCode: code, altKey: false, metaKey: false, ctrlKey: false, shiftKey: false, preventDefault: vi.fn(), ...mods };
  keyboard.handleKeyboardEvents(event);
  return event;
}

const hidden = (folder: string) => [...kit.columns.columnStore(folder).hiddenThreadHashes];

describe("decoding", () => {
  it.each([
    [{ keyCode: KEYS.S }, "S"],
    [{ keyCode: KEYS.S, ctrlKey: true }, null],
    [{ keyCode: KEYS.S, altKey: true }, null],
    [{ keyCode: KEYS.S, metaKey: true }, null],
    [{ keyCode: KEYS.S, shiftKey: true }, null],
    [{ keyCode: KEYS.DELETE, shiftKey: true }, null],
    [{ keyCode: 191, shiftKey: true }, "QUESTION"],
    [{ keyCode: 191 }, "SLASH"],
    [{ keyCode: 81 }, null],
  ])("%o is %s", (mods, expected) => {
    const event = { altKey: false, metaKey: false, ctrlKey: false, shiftKey: false, preventDefault: () => undefined, ...mods };
    expect(decodeKey(event)).toBe(expected);
  });

  it("ignored keys and the unbound question mark act on nothing", async () => {
    const [a] = column("inbox", [1, 2]);
    keyboard.setThreadComponent(a);
    expect(key(KEYS.ENTER, { ctrlKey: true }).preventDefault).not.toHaveBeenCalled();
    key(KEYS.S, { shiftKey: true });
    expect(key(191, { shiftKey: true }).preventDefault).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect(kit.requests.props.pendingRequests).toEqual([]);
    expect(backend.callsOf("EmailsService.FlagAccountFolderEmails")).toEqual([]);
    expect(keyboard.currentComponent).toBe(a);
  });
});

describe("disabled", () => {
  it("Escape closes the search, else the control input; other keys stay with the browser", () => {
    keyboard.disable();
    const [a] = column("inbox", [1]);
    keyboard.setThreadComponent(a);
    kit.searchStore.open();
    const handler = vi.fn();
    kit.controlInput.open(handler);

    expect(key(KEYS.ENTER).preventDefault).not.toHaveBeenCalled();
    expect(key(KEYS.Z).preventDefault).not.toHaveBeenCalled();
    expect(hidden("inbox")).toEqual([]);

    expect(key(KEYS.ESCAPE).preventDefault).not.toHaveBeenCalled();
    expect(kit.searchStore.props.isSearching).toBe(false);
    expect(kit.controlInput.props.open).toBe(true);
    key(KEYS.ESCAPE);
    expect(kit.controlInput.props.open).toBe(false);
    expect(handler).toHaveBeenCalledWith(null);
  });

  it("while the control input is open, Escape closes it and other keys do nothing", () => {
    const [a] = column("inbox", [1]);
    keyboard.setThreadComponent(a);
    kit.actions.handleClickArchive(a);
    kit.controlInput.open(() => undefined);
    expect(key(KEYS.Z).preventDefault).toHaveBeenCalled();
    expect(kit.requests.props.pendingRequests).toHaveLength(1);
    key(KEYS.ESCAPE);
    expect(kit.controlInput.props.open).toBe(false);
    key(KEYS.Z);
    expect(kit.requests.props.pendingRequests).toHaveLength(0);
    expect(trackEvent).toHaveBeenCalledWith("KeyboardUndo");
  });
});

describe("bindings", () => {
  it("z undoes the newest of two archives first", () => {
    const [a, b, c] = column("inbox", [1, 2, 3]);
    keyboard.setThreadComponent(a);
    key(KEYS.ENTER);
    expect(keyboard.currentComponent).toBe(b);
    key(KEYS.ENTER);
    expect(keyboard.currentComponent).toBe(c);
    expect(hidden("inbox")).toEqual([a.thread.hash, b.thread.hash]);
    key(KEYS.Z);
    expect(hidden("inbox")).toEqual([a.thread.hash]);
    key(KEYS.Z);
    expect(hidden("inbox")).toEqual([]);
  });

  it("Backspace on a column's last item selects the previous one and trashes; on its only item it closes the thread view", async () => {
    const [a, b] = column("inbox", [1, 2]);
    keyboard.setThreadComponent(b);
    key(KEYS.DELETE);
    expect(keyboard.currentComponent).toBe(a);
    expect(a.state.hover).toBe(true);
    expect(hidden("inbox")).toEqual([b.thread.hash]);

    const [only] = column("Projects", [5]);
    kit.actions.handleClick(only);
    keyboard.setThreadComponent(only);
    expect(kit.threadView.isOpen).toBe(true);
    key(KEYS.DELETE);
    expect(kit.threadView.isOpen).toBe(false);
    expect(only.state.open).toBe(false);
    expect(hidden("Projects")).toEqual([only.thread.hash]);
    await vi.advanceTimersByTimeAsync(10000);
    expect(backend.callsOf("EmailsService.MoveAccountFolderEmails").map((c) => c.args.slice(1, 3))).toEqual([
      ["inbox", "trash"],
      ["Projects", "trash"],
    ]);
  });

  it("Enter with nothing to archive leaves the selection and queues nothing", () => {
    const [a] = column("sent", [1, 2]);
    keyboard.setThreadComponent(a);
    key(KEYS.ENTER);
    expect(keyboard.currentComponent).toBe(a);
    expect(kit.requests.props.pendingRequests).toEqual([]);
    expect(hidden("sent")).toEqual([]);
  });

  it("arrows step over locked items, and left and right take the same index or the last", () => {
    const [a, b, c, d] = column("inbox", [1, 2, 3, 4]);
    const [x, y] = column("Projects", [5, 6]);
    column("Receipts", []);
    const [r] = column("archive", [7]);
    b.setState({ locked: true });
    keyboard.setThreadComponent(a);
    key(KEYS.ARROW_DOWN);
    expect(keyboard.currentComponent).toBe(c);
    key(KEYS.ARROW_RIGHT);
    expect(keyboard.currentComponent).toBe(y);
    key(KEYS.ARROW_RIGHT);
    // Past the empty column.
    expect(keyboard.currentComponent).toBe(r);
    key(KEYS.ARROW_RIGHT);
    expect(keyboard.currentComponent).toBe(r);
    key(KEYS.ARROW_LEFT);
    key(KEYS.ARROW_LEFT);
    expect(keyboard.currentComponent).toBe(a);
    key(KEYS.ARROW_UP);
    expect(keyboard.currentComponent).toBe(a);
    keyboard.setThreadComponent(d);
    key(KEYS.ARROW_LEFT);
    expect(keyboard.currentComponent).toBe(d);
    key(KEYS.ARROW_RIGHT);
    expect(keyboard.currentComponent).toBe(y);
    expect([a, b, c, d, x, y, r].filter((i) => i.state.hover)).toEqual([y]);
  });

  it("a folder shown in two columns: each is a column of its own, left to right", () => {
    const [a] = column("inbox", [1]);
    const [b1, b2] = column("archive", [2, 3]);
    const [c1, c2] = column("archive", [2, 3]);
    const [d] = column("sent", [4]);
    keyboard.setThreadComponent(a);
    const path: ThreadItem[] = [];
    for (const code of [KEYS.ARROW_RIGHT, KEYS.ARROW_DOWN, KEYS.ARROW_RIGHT, KEYS.ARROW_UP, KEYS.ARROW_RIGHT, KEYS.ARROW_LEFT, KEYS.ARROW_LEFT]) {
      key(code);
      path.push(keyboard.currentComponent!);
    }
    expect(path).toEqual([b1, b2, c2, c1, d, c1, b1]);
  });

  it("moving the selection with the thread view open opens the newly selected thread", () => {
    const [a, b] = column("inbox", [1, 2]);
    keyboard.setThreadComponent(a);
    key(KEYS.SPACE);
    expect(a.state.open).toBe(true);
    key(KEYS.ARROW_DOWN);
    expect(kit.threadView.opened).toEqual([a, b]);
    expect([a.state.open, b.state.open]).toEqual([false, true]);
    key(KEYS.ESCAPE);
    expect(kit.threadView.isOpen).toBe(false);
    expect(trackEvent).toHaveBeenCalledWith("KeyboardThreadClose");
  });

  it("s on a locked thread does nothing; m opens the chooser; c, r, a and f open compose windows", async () => {
    const [a] = column("inbox", [1]);
    keyboard.setThreadComponent(a);
    a.setState({ locked: true });
    key(KEYS.S);
    key(KEYS.M);
    expect(kit.controlInput.props.open).toBe(false);
    a.setState({ locked: false });
    key(KEYS.M);
    expect(kit.controlInput.props.open).toBe(true);
    kit.controlInput.close(false);
    for (const code of [KEYS.C, KEYS.R, KEYS.A, KEYS.F]) key(code);
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.callsOf("EmailsService.FlagAccountFolderEmails")).toEqual([]);
    expect(backend.callsOf("AppService.OpenSendWindow").map((c) => (c.args[0] as { mode?: string }).mode)).toEqual([
      undefined,
      "reply",
      "reply-all",
      "forward",
    ]);
    expect(trackEvent).toHaveBeenCalledWith("KeyboardOpenSend");
  });
});
