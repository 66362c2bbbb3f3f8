import { SseParser } from "./sse";
import { CallError, settleReply, type CallOptions, type Environment, type EventHandler, type Transport } from "./transport";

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
    void this.stream(handler, RECONNECT_MIN_MS);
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

  private async stream(handler: EventHandler, delay: number): Promise<void> {
    let next = delay;
    try {
      const response = await this.send(EVENTS_PATH, { method: "GET", headers: { Accept: "text/event-stream" } });
      if (!response.body) throw new Error("event stream without body");
      next = RECONNECT_MIN_MS;
      const parser = new SseParser((name, data) => {
        let value: unknown;
        try {
          value = JSON.parse(data);
        } catch {
          console.error(`[bridge] dropping event ${name} with malformed data`);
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
      console.warn(`[bridge] event stream failed: ${errorText(err)}`);
    }
    // The stream ended: the server restarted or the connection broke. Events
    // sent while it was down are lost; a later settings save brings the record.
    setTimeout(() => void this.stream(handler, Math.min(next * 2, RECONNECT_MAX_MS)), next);
  }
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
