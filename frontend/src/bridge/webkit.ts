import { CallError, settleReply, type Environment, type EventHandler, type Transport } from "./transport";

// The desktop shell registers a script-message handler named "morvane"; the
// page posts JSON texts to it and the shell answers by evaluating
// `window.morvaneBridge.receive(<JSON>)` in the page. Every message carries
// the key the shell gave only to the app's own top frame
// (`window.morvaneBridgeKey`); messages without it are dropped.
export const WEBKIT_HANDLER = "morvane";

interface MessageHandler {
  postMessage(message: string): void;
}

interface WebKitHost {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  morvaneBridge?: { receive(message: unknown): void };
  morvaneBridgeKey?: string;
}

export function webkitHandler(win: object): MessageHandler | undefined {
  return (win as WebKitHost).webkit?.messageHandlers?.[WEBKIT_HANDLER];
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export class WebKitTransport implements Transport {
  private seq = 0;
  private readonly pending = new Map<number, Pending>();
  private handler: EventHandler | undefined;
  private readonly key: string;

  constructor(
    private readonly handlerObject: MessageHandler,
    host: object = window,
  ) {
    this.key = (host as WebKitHost).morvaneBridgeKey ?? "";
    (host as WebKitHost).morvaneBridge = { receive: (message) => this.receive(message) };
  }

  call(id: number, args: unknown[]): Promise<unknown> {
    return this.request({ op: "call", id, args }).then(settleReply);
  }

  async environment(): Promise<Environment> {
    const reply = settleReply(await this.request({ op: "environment" }));
    return { debug: Boolean((reply as Partial<Environment> | null)?.debug) };
  }

  listen(handler: EventHandler): void {
    this.handler = handler;
  }

  closeWindow(): void {
    this.handlerObject.postMessage(JSON.stringify({ op: "close", key: this.key }));
  }

  private request(message: Record<string, unknown>): Promise<unknown> {
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { resolve, reject });
      try {
        this.handlerObject.postMessage(JSON.stringify({ ...message, seq, key: this.key }));
      } catch (err) {
        this.pending.delete(seq);
        reject(new CallError({ message: `bridge: ${String(err)}`, kind: "RuntimeError" }));
      }
    });
  }

  private receive(raw: unknown): void {
    const message = typeof raw === "string" ? (JSON.parse(raw) as unknown) : raw;
    if (typeof message !== "object" || message === null) return;
    const record = message as { seq?: unknown; event?: unknown; data?: unknown };
    if (typeof record.event === "string") {
      this.handler?.(record.event, record.data);
      return;
    }
    if (typeof record.seq !== "number") return;
    const pending = this.pending.get(record.seq);
    if (!pending) return;
    this.pending.delete(record.seq);
    pending.resolve(message);
  }
}
