import { randomBytes, timingSafeEqual } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, relative, sep } from "node:path";
import { replyJson, type BridgeBackend } from "../src/bridge/memory";
import { CALL_PATH, ENVIRONMENT_PATH, EVENTS_PATH, TOKEN_HEADER } from "../src/bridge/http";

// Serves the built page and the bridge's loopback HTTP transport (see
// ../BRIDGE.md) in front of a back end, on 127.0.0.1 only.

export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  // Remote images of a message load only once the user allows them; the
  // message frames narrow this further with their own policy.
  "img-src 'self' data: blob: http: https:",
  "font-src 'self'",
  "connect-src 'self'",
  "frame-src 'self' about:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const MAX_CALL_BYTES = 32 << 20;
const HEARTBEAT_MS = 15000;

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
  ".otf": "font/otf",
  ".eot": "application/vnd.ms-fontobject",
};

interface StaticFile {
  body: Buffer;
  type: string;
}

/** Every file under root by its URL path, read once: a request can name nothing else. */
function loadFiles(root: string): Map<string, StaticFile> {
  const files = new Map<string, StaticFile>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.set("/" + relative(root, path).split(sep).join("/"), { body: readFileSync(path), type: TYPES[extname(name)] ?? "application/octet-stream" });
    }
  };
  walk(root);
  return files;
}

export interface PageServer {
  origin: string;
  token: string;
  /** The page address of a window: "/index.html?" with the query keys sorted, the token in the fragment. */
  pageUrl(query: Record<string, string>): string;
  close(): Promise<void>;
}

export interface ServerOptions {
  root: string;
  backend: BridgeBackend;
  port?: number;
  token?: string;
}

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export async function startServer(options: ServerOptions): Promise<PageServer> {
  const files = loadFiles(options.root);
  const token = options.token ?? randomBytes(32).toString("hex");
  const streams = new Set<ServerResponse>();
  let origin = "";
  let host = "";

  const send = (res: ServerResponse, status: number, type: string, text: string | Buffer) => {
    // Encoded once: a page of mail is a megabyte.
    const body = typeof text === "string" ? Buffer.from(text) : text;
    res.writeHead(status, { "Content-Type": type, "Content-Length": body.length });
    res.end(body);
  };
  const refuse = (res: ServerResponse, status: number, text: string) => send(res, status, "text/plain; charset=utf-8", text + "\n");

  const readBody = (req: IncomingMessage) =>
    new Promise<Buffer | null>((resolve, reject) => {
      const chunks: Buffer[] = [];
      let size = 0;
      req.on("data", (chunk: Buffer) => {
        size += chunk.length;
        if (size > MAX_CALL_BYTES) {
          resolve(null);
          req.destroy();
          return;
        }
        chunks.push(chunk);
      });
      req.on("end", () => resolve(Buffer.concat(chunks)));
      req.on("error", reject);
    });

  const bridge = async (req: IncomingMessage, res: ServerResponse, path: string) => {
    const requestOrigin = req.headers.origin;
    if (requestOrigin !== undefined && requestOrigin !== origin) return refuse(res, 403, "forbidden origin");
    const given = req.headers[TOKEN_HEADER.toLowerCase()];
    if (typeof given !== "string" || !sameText(given, token)) return refuse(res, 403, "forbidden");
    res.setHeader("Cache-Control", "no-store");

    if (path === CALL_PATH) {
      if (req.method !== "POST") return refuse(res, 405, "method not allowed");
      if (!(req.headers["content-type"] ?? "").startsWith("application/json")) return refuse(res, 415, "expected application/json");
      const body = await readBody(req);
      if (body === null) return refuse(res, 413, "call too large");
      let call: { id?: unknown; args?: unknown };
      try {
        call = JSON.parse(body.toString("utf8")) as typeof call;
      } catch {
        return refuse(res, 400, "malformed call");
      }
      if (typeof call?.id !== "number" || !Array.isArray(call.args)) return refuse(res, 400, "malformed call");
      const reply = await options.backend.dispatch(call.id, call.args);
      return send(res, 200, "application/json", replyJson(reply));
    }
    if (req.method !== "GET") return refuse(res, 405, "method not allowed");
    if (path === ENVIRONMENT_PATH) return send(res, 200, "application/json", JSON.stringify(options.backend.environment()));
    if (path === EVENTS_PATH) {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.write(": connected\n\n");
      streams.add(res);
      const disconnect = options.backend.connect((name, data) => {
        res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      });
      const heartbeat = setInterval(() => res.write(": ping\n\n"), HEARTBEAT_MS);
      res.on("close", () => {
        clearInterval(heartbeat);
        disconnect();
        streams.delete(res);
      });
      return;
    }
    return refuse(res, 404, "not found");
  };

  const server = createServer((req, res) => {
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    // A page of another site reaching this port through a rebound DNS name
    // carries that name in Host.
    if (req.headers.host !== host) return refuse(res, 403, "forbidden host");
    const path = new URL(req.url ?? "/", origin).pathname;
    if (path.startsWith("/bridge/")) {
      bridge(req, res, path).catch((err: unknown) => {
        console.error("[server] bridge request failed", err);
        if (!res.headersSent) refuse(res, 500, "internal error");
        else res.destroy();
      });
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") return refuse(res, 405, "method not allowed");
    const file = files.get(path);
    if (!file) return refuse(res, 404, "not found");
    res.writeHead(200, { "Content-Type": file.type, "Content-Length": file.body.length });
    res.end(req.method === "HEAD" ? undefined : file.body);
  });

  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve());
  });
  const { port } = server.address() as AddressInfo;
  host = `127.0.0.1:${port}`;
  origin = `http://${host}`;

  return {
    origin,
    token,
    pageUrl(query) {
      const search = new URLSearchParams(Object.entries(query).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
      return `${origin}/index.html?${search.toString()}#token=${token}`;
    },
    close() {
      for (const res of streams) res.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
