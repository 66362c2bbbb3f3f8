import { afterEach, describe, expect, it, vi } from "vitest";
import { RequestStore } from "./request";
import { Bridge, bridge, setBridge } from "../bridge/bridge";
import { CallError, type CallOptions, type Transport } from "../bridge/transport";

describe("requestStore", () => {
  it("files errors by their cause's network flag, newest first", () => {
    const store = new RequestStore();
    const seen = vi.fn();
    store.subscribe({ setState: seen }, ["networkErrors"]);
    store.addError("Failed to sync folder emails", new CallError({ message: "no cause", kind: "RuntimeError" }));
    store.addError(
      "Failed to sync folder emails",
      new CallError({
        message: "dial tcp: connection refused",
        kind: "RuntimeError",
        cause: { error: "dial tcp: connection refused", isNetwork: true, accountName: "Work", folderName: "inbox" },
      }),
    );
    store.addError(
      "Failed to get folder emails",
      new CallError({ message: "NO bad", kind: "RuntimeError", cause: { error: "NO bad", isNetwork: false, accountName: "Work", folderName: "" } }),
    );
    store.addError("Promise rejection", "plain text reason");
    store.addError("JS error", new TypeError("x is undefined"));

    expect(store.props.requestErrors).toEqual([
      { action: "JS error", message: "x is undefined" },
      { action: "Promise rejection", message: "plain text reason" },
      { action: "Failed to get folder emails", message: "NO bad", accountName: "Work", error: "NO bad" },
      { action: "Failed to sync folder emails", message: "no cause" },
    ]);
    expect(store.props.networkErrors).toEqual([
      {
        action: "Failed to sync folder emails",
        message: "dial tcp: connection refused",
        isNetwork: true,
        accountName: "Work",
        folderName: "inbox",
        error: "dial tcp: connection refused",
      },
    ]);
    expect(seen).toHaveBeenCalledTimes(1);
    store.clearNetworkErrors();
    expect(store.props.networkErrors).toEqual([]);
    expect(store.props.requestErrors).toHaveLength(4);
  });

  it("shows running requests under one shared counter and passes results and errors on", async () => {
    const store = new RequestStore();
    let release!: (v: string) => void;
    const fetching = store.doFetchRequest("Sync: Work/inbox", () => new Promise<string>((r) => (release = r)));
    const failing = store.doPushRequest("Moving 2 emails", () => Promise.reject(new Error("refused")));
    expect(store.props.fetchRequests).toEqual({ 1: "Sync: Work/inbox" });
    expect(store.props.pushRequests).toEqual({ 2: "Moving 2 emails" });
    await expect(failing).rejects.toThrow("refused");
    expect(store.props.pushRequests).toEqual({});
    release("done");
    await expect(fetching).resolves.toBe("done");
    expect(store.props.fetchRequests).toEqual({});
    await store.doFetchRequest("Paginate Work/inbox", async () => 1);
    expect(store.props.fetchRequests).toEqual({});
  });
});

describe("the undo queue", () => {
  const queue = (undoMS: () => number = () => 1000) => {
    const store = new RequestStore(undoMS);
    const log: string[] = [];
    const add = (name: string) =>
      store.addUndoable(
        (closing) => log.push(`commit ${name}${closing ? " closing" : ""}`),
        () => log.push(`undo ${name}`),
      );
    return { store, log, add };
  };

  afterEach(() => {
    vi.useRealTimers();
  });

  it("undoes the newest entry first, and once the delay has passed nothing is left to undo", () => {
    vi.useFakeTimers();
    const { store, log, add } = queue();
    const counts: number[] = [];
    store.subscribe({ setState: (s) => counts.push((s.pendingRequests as unknown[]).length) }, ["pendingRequests"]);
    add("a");
    add("b");
    store.undo();
    store.undo();
    store.undo();
    vi.advanceTimersByTime(5000);
    expect(log).toEqual(["undo b", "undo a"]);
    expect(counts).toEqual([1, 2, 1, 0]);

    add("c");
    vi.advanceTimersByTime(999);
    expect(log).toEqual(["undo b", "undo a"]);
    vi.advanceTimersByTime(1);
    store.undo();
    expect(log).toEqual(["undo b", "undo a", "commit c"]);
    expect(store.props.pendingRequests).toEqual([]);
  });

  it("reads the delay when an entry is added, and commits each entry on its own", () => {
    vi.useFakeTimers();
    let delay = 1000;
    const { log, add } = queue(() => delay);
    add("a");
    delay = 3000;
    add("b");
    vi.advanceTimersByTime(1000);
    expect(log).toEqual(["commit a"]);
    vi.advanceTimersByTime(2000);
    expect(log).toEqual(["commit a", "commit b"]);
  });

  it("never both commits and undoes an entry whose timer is due in the same turn as an undo", () => {
    vi.useFakeTimers();
    const { store, log, add } = queue(() => 0);
    add("a");
    // The timer is due; the undo comes first in this turn and wins.
    store.undo();
    vi.runAllTimers();
    expect(log).toEqual(["undo a"]);
    add("b");
    vi.runAllTimers();
    store.undo();
    expect(log).toEqual(["undo a", "commit b"]);
  });

  it("flushes every pending entry at once, as closing, with keepalive calls", async () => {
    vi.useFakeTimers();
    const seen: Array<CallOptions | undefined> = [];
    const transport: Transport = {
      call: (_id, _args, options) => {
        seen.push(options);
        return Promise.resolve(null);
      },
      environment: () => Promise.resolve({ debug: false }),
      listen: () => undefined,
      closeWindow: () => undefined,
    };
    setBridge(new Bridge(transport));
    const store = new RequestStore(() => 10000);
    const log: string[] = [];
    for (const name of ["a", "b"]) {
      store.addUndoable(
        (closing) => {
          log.push(`commit ${name}${closing ? " closing" : ""}`);
          void bridge().call("EmailsService.MoveAccountFolderEmails", "Work", "inbox", "archive", [1]);
        },
        () => log.push(`undo ${name}`),
      );
    }
    store.flush();
    expect(log).toEqual(["commit a closing", "commit b closing"]);
    expect(seen).toEqual([{ keepalive: true }, { keepalive: true }]);
    expect(store.props.pendingRequests).toEqual([]);
    vi.runAllTimers();
    store.undo();
    expect(log).toHaveLength(2);
    // Calls outside a flush are ordinary.
    await bridge().call("AppService.GetCurrentVersion");
    expect(seen[2]).toBeUndefined();
  });
});
