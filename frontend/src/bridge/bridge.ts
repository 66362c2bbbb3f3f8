import { methodByName } from "./methods";
import { HttpTransport, tokenFromFragment } from "./http";
import { CallError, type Environment, type Transport } from "./transport";
import { WebKitTransport, webkitHandler } from "./webkit";

export type BridgeEvent = { name: string; data: unknown };
type Listener = (event: BridgeEvent) => void;

/** Calls bound methods by name and hands back-end events to listeners. */
export class Bridge {
  private readonly listeners = new Map<string, Listener[]>();
  private listening = false;
  private keepaliveDepth = 0;

  constructor(private readonly transport: Transport) {}

  call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
    const method = methodByName(name);
    if (!method) return Promise.reject(new CallError({ message: `unknown method: ${name}`, kind: "TypeError" }));
    const options = this.keepaliveDepth > 0 ? { keepalive: true } : undefined;
    return this.transport.call(method.id, args, options) as Promise<T>;
  }

  /**
   * Runs `send`; the calls it starts before it returns are sent so that they
   * outlive the page (for the last changes of a window that is closing).
   */
  keepalive<T>(send: () => T): T {
    this.keepaliveDepth++;
    try {
      return send();
    } finally {
      this.keepaliveDepth--;
    }
  }

  on(name: string, listener: Listener): void {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), listener]);
    if (!this.listening) {
      this.listening = true;
      this.transport.listen((eventName, data) => {
        for (const l of this.listeners.get(eventName) ?? []) l({ name: eventName, data });
      });
    }
  }

  environment(): Promise<Environment> {
    return this.transport.environment();
  }

  closeWindow(): void {
    this.transport.closeWindow();
  }
}

/** The transport this page was opened with: the shell's handler, else the HTTP token. */
export function detectTransport(win: Window): Transport | null {
  const handler = webkitHandler(win);
  if (handler) return new WebKitTransport(handler, win);
  const token = tokenFromFragment(win.location.hash);
  if (token) return new HttpTransport(token);
  return null;
}

class MissingTransport implements Transport {
  private fail(): Promise<never> {
    return Promise.reject(new CallError({ message: "bridge: no transport to the back end", kind: "RuntimeError" }));
  }
  call(): Promise<unknown> {
    return this.fail();
  }
  environment(): Promise<Environment> {
    return this.fail();
  }
  listen(): void {}
  closeWindow(): void {}
}

let current = new Bridge(new MissingTransport());

export function bridge(): Bridge {
  return current;
}

/** Chooses the page's bridge; done once at load (and by tests). */
export function setBridge(next: Bridge): void {
  current = next;
}
