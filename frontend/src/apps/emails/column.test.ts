import { afterEach, describe, expect, it, vi } from "vitest";
import { summariseThread, type SummarisedMessage, type Thread } from "../../threading/summary";
import { columnThreads, createColumnScrollHandler, scrollStep } from "./column";

afterEach(() => {
  vi.useRealTimers();
});

describe("scrollStep", () => {
  it.each([
    { name: "scrolling up only remembers", last: 500, top: 300, expected: { scrollTop: 300, page: null } },
    { name: "not moving only remembers", last: 300, top: 300, expected: { scrollTop: 300, page: null } },
    { name: "down above the last fifth", last: 0, top: 100, expected: { scrollTop: 100, page: { atBottom: false } } },
    { name: "down, just short of the last fifth", last: 100, top: 299, expected: { scrollTop: 299, page: { atBottom: false } } },
    { name: "down, reaching the last fifth exactly", last: 100, top: 300, expected: { scrollTop: 300, page: { atBottom: true } } },
    { name: "down at the very bottom", last: 300, top: 500, expected: { scrollTop: 500, page: { atBottom: true } } },
  ])("$name", ({ last, top, expected }) => {
    // 0.8 x 1000 = 800: atBottom from scrollTop 300 with a 500 px view.
    expect(scrollStep(last, { scrollTop: top, clientHeight: 500, scrollHeight: 1000 })).toEqual(expected);
  });
});

describe("column scroll handler", () => {
  it("handles at most one event per second, reading the list when it handles it", () => {
    vi.useFakeTimers();
    const page = vi.fn();
    const handler = createColumnScrollHandler(page);
    const list = { scrollTop: 0, clientHeight: 500, scrollHeight: 10000 };
    // Continuous scrolling down, 50 px every 100 ms for 3 s.
    for (let i = 1; i <= 30; i++) {
      list.scrollTop = i * 50;
      handler.onScroll(list);
      vi.advanceTimersByTime(100);
    }
    expect(page.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(page.mock.calls.length).toBeLessThanOrEqual(3);
    vi.advanceTimersByTime(1000);
    const handled = page.mock.calls.length;
    expect(handled).toBeLessThanOrEqual(4);
    expect(page.mock.calls.every(([atBottom]) => atBottom === false)).toBe(true);

    // Scrolling back up pages nothing; reaching the last fifth pages everything.
    list.scrollTop = 100;
    handler.onScroll(list);
    vi.advanceTimersByTime(1000);
    expect(page).toHaveBeenCalledTimes(handled);
    list.scrollTop = 8000;
    handler.onScroll(list);
    handler.cancel();
    vi.advanceTimersByTime(1000);
    expect(page).toHaveBeenCalledTimes(handled);
    handler.onScroll(list);
    vi.advanceTimersByTime(1000);
    expect(page).toHaveBeenLastCalledWith(true);
  });
});

interface Msg extends SummarisedMessage {
  id: string;
}

let uid = 0;
function thread(account: string, folders: string[], date: string, id = `${account}-${++uid}`): Thread<Msg> {
  const folderUids = Object.fromEntries(folders.map((f) => [f, ++uid]));
  return summariseThread<Msg>([{ id, accountMessageId: id, accountName: account, date, subject: "", flags: [], from: [], folderUids }]);
}

describe("columnThreads", () => {
  const a = thread("Work", ["inbox"], "2026-01-03T00:00:00Z", "a");
  const b = thread("Home", ["inbox"], "2026-01-05T00:00:00Z", "b");
  const filed = thread("Work", ["inbox", "Projects"], "2026-01-04T00:00:00Z", "filed");
  const archived = thread("Work", ["archive", "Receipts"], "2026-01-01T00:00:00Z", "arch");
  const undated = thread("Work", ["inbox"], "", "undated");
  const incoming = Object.assign(thread("Work", ["inbox"], "2026-01-02T00:00:00Z", "in"), { isIncoming: true, hash: "incoming-in" });
  const base = {
    folder: "inbox",
    threads: [a, b, filed, undated],
    incomingThreads: [] as Thread<Msg>[],
    hiddenThreadHashes: new Set<string>(),
    currentAccount: null as string | null,
    currentColumns: ["inbox"],
  };

  it.each([
    { name: "all accounts, newest first, undated last", input: {}, expected: ["b", "filed", "a", "undated"] },
    { name: "the current account's threads only", input: { currentAccount: "Work" }, expected: ["filed", "a", "undated"] },
    { name: "an empty current account means all", input: { currentAccount: "" }, expected: ["b", "filed", "a", "undated"] },
    { name: "a thread shown in a custom column on the board leaves the inbox", input: { currentColumns: ["inbox", "Projects"] }, expected: ["b", "a", "undated"] },
    {
      name: "the custom column itself keeps it",
      input: { folder: "Projects", threads: [filed], currentColumns: ["inbox", "Projects"] },
      expected: ["filed"],
    },
    {
      name: "a custom folder that is not on the board takes nothing",
      input: { folder: "archive", threads: [archived], currentColumns: ["inbox", "Projects"] },
      expected: ["arch"],
    },
    { name: "hidden threads are dropped", input: { hiddenThreadHashes: new Set(["b", "a"]) }, expected: ["filed", "undated"] },
    { name: "incoming copies join in date order", input: { incomingThreads: [incoming] }, expected: ["b", "filed", "a", "in", "undated"] },
    { name: "no threads yet", input: { threads: null }, expected: [] },
  ])("$name", ({ input, expected }) => {
    const shown = columnThreads({ ...base, ...input });
    expect(shown.map((t) => t[0].id)).toEqual(expected);
  });
});
