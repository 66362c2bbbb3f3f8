// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { HttpTransport } from "../src/bridge/http";
import { methodByName } from "../src/bridge/methods";
import { MockBackend } from "../src/mock/backend";
import { CONTENT_SECURITY_POLICY, startServer, type PageServer } from "./server";

let root: string;
let backend: MockBackend;
let server: PageServer;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "morvane-dist-"));
  mkdirSync(join(root, "assets"));
  writeFileSync(join(root, "index.html"), "<!doctype html><title>Morvane</title>");
  writeFileSync(join(root, "assets", "index.js"), "console.log(1)");
  backend = new MockBackend();
  server = await startServer({ root, backend });
});

afterAll(async () => {
  await server.close();
  rmSync(root, { recursive: true, force: true });
});

/** A raw request, so that Host and Origin can be anything. */
function raw(method: string, path: string, headers: Record<string, string>, body?: string) {
  const { port } = new URL(server.origin);
  return new Promise<{ status: number; headers: Record<string, unknown>; body: string }>((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const host = () => new URL(server.origin).host;
const call = (id: number, args: unknown[]) => JSON.stringify({ id, args });
const version = methodByName("AppService.GetCurrentVersion")!.id;

describe("page server", () => {
  it("serves the built files with the page's policy, and nothing else", async () => {
    const page = await raw("GET", "/index.html?app=emails", { Host: host() });
    expect(page.status).toBe(200);
    expect(page.headers["content-type"]).toBe("text/html; charset=utf-8");
    expect(page.headers["content-security-policy"]).toBe(CONTENT_SECURITY_POLICY);
    expect((await raw("GET", "/assets/index.js", { Host: host() })).headers["content-type"]).toBe("text/javascript; charset=utf-8");
    for (const path of ["/", "/../package.json", "/assets/../../package.json", "/%2e%2e/package.json", "/bridge/nothing"]) {
      expect((await raw("GET", path, { Host: host() })).status, path).toBeGreaterThanOrEqual(403);
    }
    expect((await raw("POST", "/index.html", { Host: host() })).status).toBe(405);
  });

  it("refuses another Host, another Origin and a missing or wrong token", async () => {
    const token = { "X-Morvane-Token": server.token, "Content-Type": "application/json" };
    const cases: Array<[Record<string, string>, number]> = [
      [{ ...token, Host: `localhost:${new URL(server.origin).port}` }, 403],
      [{ ...token, Host: `rebound.example:${new URL(server.origin).port}` }, 403],
      [{ ...token, Host: host(), Origin: "http://evil.example" }, 403],
      [{ Host: host(), "Content-Type": "application/json" }, 403],
      [{ ...token, Host: host(), "X-Morvane-Token": server.token.slice(1) + "0" }, 403],
      [{ ...token, Host: host(), Origin: server.origin }, 200],
      [{ ...token, Host: host() }, 200],
    ];
    for (const [headers, status] of cases) {
      expect((await raw("POST", "/bridge/call", headers, call(version, []))).status, JSON.stringify(headers)).toBe(status);
    }
    expect((await raw("GET", "/index.html", { Host: "evil.example" })).status).toBe(403);
  });

  it("answers malformed calls with HTTP errors and call errors with their records", async () => {
    const headers = { Host: host(), "X-Morvane-Token": server.token, "Content-Type": "application/json" };
    expect((await raw("POST", "/bridge/call", headers, "{")).status).toBe(400);
    expect((await raw("POST", "/bridge/call", headers, '{"id":"x","args":[]}')).status).toBe(400);
    expect((await raw("POST", "/bridge/call", { ...headers, "Content-Type": "text/plain" }, call(version, []))).status).toBe(415);
    expect((await raw("GET", "/bridge/call", headers)).status).toBe(405);
    const reply = await raw("POST", "/bridge/call", headers, call(version, [1]));
    expect(reply.status).toBe(200);
    expect(reply.headers["cache-control"]).toBe("no-store");
    expect(JSON.parse(reply.body)).toEqual({
      error: { message: "AppService.GetCurrentVersion expects 0 arguments, got 1", kind: "TypeError" },
    });
    expect(JSON.parse((await raw("POST", "/bridge/call", headers, call(1, []))).body)).toEqual({
      error: { message: "unknown method: 1", kind: "TypeError" },
    });
  });

  it("carries calls, the environment and events for the HTTP transport", async () => {
    const transport = new HttpTransport(server.token, server.origin);
    expect(await transport.call(version, [])).toBe("2.260115143610");
    expect(await transport.environment()).toEqual({ debug: false });
    await expect(transport.call(methodByName("EmailsService.GetAccountFolderNames")!.id, ["Nobody"])).rejects.toMatchObject({
      message: "no account found: Nobody",
      kind: "RuntimeError",
    });
    await expect(new HttpTransport("wrong", server.origin).call(version, [])).rejects.toMatchObject({
      message: "bridge: HTTP 403: forbidden",
    });

    const events: Array<[string, unknown]> = [];
    transport.listen((name, data) => events.push([name, data]));
    await expect.poll(() => backend.listenerCount()).toBe(1);
    const settings = { ...backend.settings, sidebarFolders: ["Projects"] };
    await transport.call(methodByName("SettingsService.PutSettings")!.id, [settings]);
    await expect.poll(() => events.length).toBe(1);
    expect(events[0][0]).toBe("SettingsChangedEvent");
    expect(events[0][1]).toMatchObject({ sidebarFolders: ["Projects"] });
  });
});
