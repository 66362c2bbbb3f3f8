import { Bridge, setBridge } from "../bridge/bridge";
import { MemoryTransport } from "../bridge/memory";
import { MockBackend, type MockOptions } from "../mock/backend";

/** Points this page's bridge at a fresh mock back end, as a window connected to it. */
export function connectMock(options: MockOptions = {}): MockBackend {
  const backend = new MockBackend(options);
  setBridge(new Bridge(new MemoryTransport(backend)));
  return backend;
}

/** Lets pending promise callbacks run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
