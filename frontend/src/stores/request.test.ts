import { describe, expect, it, vi } from "vitest";
import { RequestStore } from "./request";
import { CallError } from "../bridge/transport";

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
