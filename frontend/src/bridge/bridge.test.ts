import { describe, expect, it, vi } from "vitest";
import idVectors from "./method-ids.json";
import table from "./methods.json";
import { Bridge } from "./bridge";
import { fnv1a32 } from "./fnv";
import { MemoryTransport } from "./memory";
import { METHODS, methodById, PACKAGE_PATH } from "./methods";
import { CallError } from "./transport";
import { WebKitTransport } from "./webkit";
import { MockBackend } from "../mock/backend";
import { AppService, EmailsService, SettingsService } from "./services";
import { connectMock } from "../testing/page";

describe("method identifiers", () => {
  it("are FNV-1a 32 of the UTF-8 bytes", () => {
    const vectors: Array<[string, number]> = [
      ["", 0x811c9dc5],
      ["a", 0xe40c292c],
      ["foobar", 0xbf9cf968],
      ["Grüße", 0xb8226e38],
      [`${PACKAGE_PATH}.AppService.GetEventNames`, 0x4207c19a],
    ];
    for (const [text, id] of vectors) expect(fnv1a32(text), text).toBe(id);
  });

  it("match the checked-in vector file, one per bound method, without collisions", () => {
    expect(idVectors).toEqual(
      METHODS.map((m) => ({ name: m.qualifiedName, id: m.id, hex: `0x${m.id.toString(16).padStart(8, "0")}` })),
    );
    expect(new Set(METHODS.map((m) => m.id)).size).toBe(table.methods.length);
    for (const m of METHODS) {
      expect(table.services).toContain(m.name.split(".")[0]);
      expect(methodById(m.id)?.name).toBe(m.name);
    }
  });
});

describe("calls through the bridge", () => {
  it("hands results back as page models", async () => {
    connectMock();
    expect(await AppService.GetCurrentVersion()).toBe("2.260115143610");
    const settings = await SettingsService.GetSettings();
    expect(settings.sidebarFolders).toEqual([]);
    expect(settings.accounts.map((a) => a.name)).toEqual(["Work", "Personal"]);
    const page = await EmailsService.GetAccountFolderEmails("Work", "inbox", { reset: true, batchSize: 5 });
    expect(page.emails).toHaveLength(5);
    expect(page.emails[0]?.folderName).toBe("inbox");
  });

  it("rejects with the call-error shapes of the back end", async () => {
    const backend = connectMock();
    const bridge = new Bridge(new MemoryTransport(backend));
    const cases: Array<[() => Promise<unknown>, Record<string, unknown>]> = [
      [() => bridge.call("EmailsService.GetAccountFolderNames"), { message: "EmailsService.GetAccountFolderNames expects 1 arguments, got 0", kind: "TypeError" }],
      [() => bridge.call("EmailsService.GetAccountFolderNames", 5), { message: "could not parse argument #0: expected string, got number", kind: "TypeError" }],
      [() => bridge.call("EmailsService.GetAccountFolderNames", "Nobody"), { message: "no account found: Nobody", kind: "RuntimeError" }],
      [() => bridge.call("EmailsService.Nothing"), { message: "unknown method: EmailsService.Nothing", kind: "TypeError" }],
    ];
    for (const [call, want] of cases) {
      const err = await call().catch((e: unknown) => e);
      expect(err).toBeInstanceOf(CallError);
      expect(err).toMatchObject(want);
      expect((err as CallError).cause).toBeUndefined();
      expect(Object.hasOwn(err as object, "cause")).toBe(false);
    }
    const folderError = await bridge.call("EmailsService.SyncAccountFolderEmails", "Work", "Nowhere").catch((e: unknown) => e);
    expect(folderError).toMatchObject({
      message: "folder not found: Nowhere",
      cause: { error: "folder not found: Nowhere", isNetwork: false, accountName: "Work", folderName: "Nowhere" },
    });
  });

  it("applies injected failures and latency, and logs every call", async () => {
    const backend = connectMock();
    const cause = { error: "dial tcp: connection refused", isNetwork: true, accountName: "Work", folderName: "inbox" };
    backend.fail("EmailsService.SyncAccountFolderEmails", { message: "dial tcp: connection refused", cause }, 1);
    backend.setLatency(20, "EmailsService.SyncAccountFolderEmails");
    const started = Date.now();
    await expect(EmailsService.SyncAccountFolderEmails("Work", "inbox")).rejects.toMatchObject({ cause });
    expect(Date.now() - started).toBeGreaterThanOrEqual(15);
    await expect(EmailsService.SyncAccountFolderEmails("Work", "inbox")).resolves.toMatchObject({ deletedUids: [] });
    expect(backend.callsOf("EmailsService.SyncAccountFolderEmails").map((c) => c.args)).toEqual([
      ["Work", "inbox"],
      ["Work", "inbox"],
    ]);
  });

  it("rebroadcasts a saved settings record to every connected page, the saver included", async () => {
    const backend = new MockBackend();
    const pages = [new Bridge(new MemoryTransport(backend)), new Bridge(new MemoryTransport(backend))];
    const received = pages.map(() => [] as unknown[]);
    pages.forEach((p, i) => p.on("SettingsChangedEvent", (e) => received[i].push(e.data)));
    const record = (await pages[0].call("SettingsService.GetSettings")) as Record<string, unknown>;
    record.sidebarFolders = ["Projects"];
    (record.system as Record<string, unknown>).batchSize = 0;
    await pages[0].call("SettingsService.PutSettings", record);
    for (const r of received) {
      expect(r).toHaveLength(1);
      expect(r[0]).toMatchObject({ sidebarFolders: ["Projects"], system: { batchSize: 25 } });
    }
  });
});

describe("WebKit transport", () => {
  it("posts JSON messages and settles them by sequence number", async () => {
    const host: Record<string, unknown> = { morvaneBridgeKey: "k1" };
    const posted: Array<Record<string, unknown>> = [];
    const transport = new WebKitTransport({ postMessage: (m) => posted.push(JSON.parse(m)) }, host);
    const receive = (m: unknown) => (host.morvaneBridge as { receive(m: unknown): void }).receive(m);
    const events = vi.fn();
    transport.listen(events);

    const first = transport.call(11, ["a"]);
    const second = transport.call(12, []);
    const env = transport.environment();
    expect(posted).toEqual([
      { op: "call", id: 11, args: ["a"], seq: 1, key: "k1" },
      { op: "call", id: 12, args: [], seq: 2, key: "k1" },
      { op: "environment", seq: 3, key: "k1" },
    ]);
    receive(JSON.stringify({ seq: 2, error: { message: "boom", kind: "RuntimeError", cause: { error: "boom", isNetwork: true } } }));
    receive({ seq: 1, result: [1, 2] });
    receive({ seq: 3, result: { debug: true } });
    receive({ event: "SettingsChangedEvent", data: { currentAccount: "x" } });

    await expect(first).resolves.toEqual([1, 2]);
    await expect(second).rejects.toMatchObject({ message: "boom", cause: { isNetwork: true } });
    await expect(env).resolves.toEqual({ debug: true });
    expect(events).toHaveBeenCalledWith("SettingsChangedEvent", { currentAccount: "x" });

    transport.closeWindow();
    expect(posted.at(-1)).toEqual({ op: "close", key: "k1" });
  });
});
