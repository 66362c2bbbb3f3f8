import { settleReply, type CallReply, type Environment, type EventHandler, type Transport } from "./transport";

/** A back end that answers calls in the same process (the test mock). */
export interface BridgeBackend {
  dispatch(id: number, args: unknown[]): Promise<CallReply>;
  environment(): Environment;
  /** Registers a connected page for events; returns its disconnection. */
  connect(handler: EventHandler): () => void;
}

/**
 * A result already in its JSON form: a back end that keeps its answers
 * serialised hands them over without building and writing them anew.
 */
export class JsonText {
  constructor(readonly json: string) {}
}

/** A reply as it travels, a prepared result written as it stands. */
export function replyJson(reply: CallReply): string {
  if ("result" in reply && reply.result instanceof JsonText) return `{"result":${reply.result.json}}`;
  return JSON.stringify(reply);
}

// Arguments and replies go through JSON as they would on a real transport,
// so the page never shares objects with the back end.
function wire<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export class MemoryTransport implements Transport {
  private disconnect: (() => void) | undefined;

  constructor(private readonly backend: BridgeBackend) {}

  async call(id: number, args: unknown[]): Promise<unknown> {
    return settleReply(JSON.parse(replyJson(await this.backend.dispatch(id, wire(args)))));
  }

  async environment(): Promise<Environment> {
    return wire(this.backend.environment());
  }

  listen(handler: EventHandler): void {
    this.disconnect?.();
    this.disconnect = this.backend.connect((name, data) => handler(name, wire(data)));
  }

  closeWindow(): void {
    this.disconnect?.();
    this.disconnect = undefined;
  }
}
