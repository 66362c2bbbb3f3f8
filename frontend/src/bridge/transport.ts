// What carries the bridge between this page and the back end. Three
// implementations: the WebKit script-message handler of the desktop shell,
// the loopback HTTP transport used in a plain browser, and the in-memory
// transport of the tests. PROTOCOL.md describes the wire forms.

/** The failure record of a call, as the back end sends it. */
export interface CallErrorRecord {
  message: string;
  cause?: unknown;
  kind: "TypeError" | "RuntimeError" | string;
}

export interface CallOptions {
  keepalive?: boolean;
}

export interface Environment {
  debug: boolean;
}

export type EventHandler = (name: string, data: unknown) => void;

export interface Transport {
  /**
   * Calls the bound method with this identifier; rejects with a CallError.
   * A keepalive call is to reach the back end even when the page goes away
   * meanwhile.
   */
  call(id: number, args: unknown[], options?: CallOptions): Promise<unknown>;
  /** The shell's environment (its debug flag). */
  environment(): Promise<Environment>;
  /** Starts delivering back-end events; called once per page. */
  listen(handler: EventHandler): void;
  /** Closes this page's own window. */
  closeWindow(): void;
}

/** A failed call: `message` and `cause` as the back end gave them. */
export class CallError extends Error {
  readonly kind: string;
  declare readonly cause?: unknown;

  constructor(record: CallErrorRecord) {
    super(record.message);
    this.name = "CallError";
    this.kind = record.kind;
    if (record.cause !== undefined) {
      Object.defineProperty(this, "cause", { value: record.cause, enumerable: true, writable: true, configurable: true });
    }
  }
}

export function isCallErrorRecord(value: unknown): value is CallErrorRecord {
  return typeof value === "object" && value !== null && typeof (value as CallErrorRecord).message === "string";
}

/** The reply to one call: a result or an error record, never both. */
export type CallReply = { result: unknown } | { error: CallErrorRecord };

export function settleReply(reply: unknown): unknown {
  if (typeof reply === "object" && reply !== null) {
    if ("error" in reply) {
      const error = (reply as { error: unknown }).error;
      throw new CallError(isCallErrorRecord(error) ? error : { message: "malformed call error", kind: "RuntimeError" });
    }
    if ("result" in reply) return (reply as { result: unknown }).result;
  }
  throw new CallError({ message: "malformed call reply", kind: "RuntimeError" });
}
