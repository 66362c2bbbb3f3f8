import { settleReply, type CallReply, type Environment, type EventHandler, type Transport } from "./transport";

/** A back end that answers calls in the same process (the test mock). */
export interface BridgeBackend {
  dispatch(id: number, args: unknown[]): Promise<CallReply>;
  environment(): Environment;
  /** Registers a connected page for events; returns its disconnection. */
  connect(handler: EventHandler): () => void;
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
    return settleReply(wire(await this.backend.dispatch(id, wire(args))));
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
