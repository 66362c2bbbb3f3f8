import { fnv1a32 } from "./fnv";
import { SseParser } from "./sse";
import { CallError, settleReply, type CallOptions, type Environment, type EventHandler, type Transport } from "./transport";
import { log } from "../util/log";

// The loopback HTTP transport: calls are POSTs, events a server-sent event
// stream, both carrying the token from the page address fragment in a header
// (never in a URL, so it stays out of logs and history).
export const TOKEN_HEADER = "X-Morvane-Token";
export const CALL_PATH = "/bridge/call";
export const EVENTS_PATH = "/bridge/events";
export const ENVIRONMENT_PATH = "/bridge/environment";

/** The token in a page address fragment such as "#token=abc". */
export function tokenFromFragment(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const token = params.get("token");
  return token ? token : null;
}

const RECONNECT_MIN_MS = 500;
const RECONNECT_MAX_MS = 10000;

/**
 * The Web Lock and BroadcastChannel names of the shared event stream, per
 * run of the program (a window left from an earlier run holds another token).
 */
export function eventsSharingName(token: string): string {
  return `morvane-bridge-events-${fnv1a32(token).toString(16)}`;
}

type SharedEvent = { name: string; data: unknown };

export class HttpTransport implements Transport {
  constructor(
    private readonly token: string,
    private readonly base = "",
  ) {}

  async call(id: number, args: unknown[], options?: CallOptions): Promise<unknown> {
    const response = await this.send(CALL_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ id, args }),
      // The browser finishes a keepalive request after the page has gone.
      keepalive: options?.keepalive ?? false,
    });
    return settleReply(await response.json());
  }

  async environment(): Promise<Environment> {
    const response = await this.send(ENVIRONMENT_PATH, { method: "GET" });
    const body = (await response.json()) as Partial<Environment> | null;
    return { debug: Boolean(body?.debug) };
  }

  listen(handler: EventHandler): void {
    // Chromium keeps at most six connections to a host: a stream per window
    // would leave a seventh window's calls waiting for good. One window of
    // the browser holds the stream (the Web Lock's holder) and passes each
    // event to the others; when it goes, the lock and the stream pass to
    // another window.
    const locks = typeof navigator === "undefined" ? undefined : navigator.locks;
    if (!locks || typeof BroadcastChannel === "undefined") {
      void this.stream(handler);
      return;
    }
    const name = eventsSharingName(this.token);
    const channel = new BroadcastChannel(name);
    channel.onmessage = (e: MessageEvent<SharedEvent>) => {
      if (typeof e.data?.name === "string") handler(e.data.name, e.data.data);
    };
    void locks.request(name, () =>
      this.stream((event, data) => {
        handler(event, data);
        channel.postMessage({ name: event, data } satisfies SharedEvent);
      }),
    );
  }

  closeWindow(): void {
    window.close();
  }

  private async send(path: string, init: RequestInit): Promise<Response> {
    let response: Response;
    try {
      response = await fetch(this.base + path, {
        ...init,
        headers: { ...(init.headers as Record<string, string>), [TOKEN_HEADER]: this.token },
        cache: "no-store",
        credentials: "omit",
      });
    } catch (err) {
      throw new CallError({ message: `bridge: ${errorText(err)}`, kind: "RuntimeError" });
    }
    if (!response.ok) {
      const text = await response.text().catch(() => "");
      throw new CallError({ message: `bridge: HTTP ${response.status}: ${text.trim()}`, kind: "RuntimeError" });
    }
    return response;
  }

  /** Holds the event stream for as long as the page lives, opening it again whenever it ends. */
  private async stream(handler: EventHandler): Promise<never> {
    let delay = RECONNECT_MIN_MS;
    for (;;) {
      if (await this.streamOnce(handler)) delay = RECONNECT_MIN_MS;
      // The stream ended: the server restarted or the connection broke. Events
      // sent while it was down are lost; a later settings save brings the record.
      await new Promise((resolve) => setTimeout(resolve, delay));
      delay = Math.min(delay * 2, RECONNECT_MAX_MS);
    }
  }

  /** Reads one event stream to its end; true when it was open. */
  private async streamOnce(handler: EventHandler): Promise<boolean> {
    let connected = false;
    try {
      const response = await this.send(EVENTS_PATH, { method: "GET", headers: { Accept: "text/event-stream" } });
      if (!response.body) throw new Error("event stream without body");
      connected = true;
      const parser = new SseParser((name, data) => {
        let value: unknown;
        try {
          value = JSON.parse(data);
        } catch {
          log.error(`[bridge] dropping event ${name} with malformed data`);
          return;
        }
        handler(name, value);
      });
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        parser.push(decoder.decode(value, { stream: true }));
      }
    } catch (err) {
      log.warn(`[bridge] event stream failed: ${errorText(err)}`);
    }
    return connected;
  }
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
