import { Store } from "./store";

/** One failure shown by the error icons. */
export interface ErrorRecord {
  action: string;
  message: string;
  isNetwork?: true;
  accountName?: string;
  folderName?: string;
  error?: unknown;
}

export type Undoable = [commit: () => void, undo: () => void];
export type PendingRequest = [timer: ReturnType<typeof setTimeout>, action: Undoable];

export interface RequestProps {
  fetchRequests: Record<number, string>;
  pushRequests: Record<number, string>;
  pendingRequests: PendingRequest[];
  requestErrors: ErrorRecord[];
  networkErrors: ErrorRecord[];
}

function messageOf(error: unknown): string {
  if (typeof error === "object" && error !== null && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}

/** Running requests by label, and the errors that reached the page. */
export class RequestStore extends Store<RequestProps> {
  private counter = 0;

  constructor() {
    super({ fetchRequests: {}, pushRequests: {}, pendingRequests: [], requestErrors: [], networkErrors: [] });
  }

  /** A read: shown in the status bar while it runs, its start and end logged. */
  async doFetchRequest<T>(label: string, call: () => Promise<T>): Promise<T> {
    const n = ++this.counter;
    console.log(`[requestStore] Fetch request ${n} started: ${label}`);
    try {
      return await this.track("fetchRequests", n, label, call);
    } finally {
      console.log(`[requestStore] Fetch request ${n} ended: ${label}`);
    }
  }

  /** A change: shown in the status bar while it runs. */
  doPushRequest<T>(label: string, call: () => Promise<T>): Promise<T> {
    return this.track("pushRequests", ++this.counter, label, call);
  }

  private async track<T>(kind: "fetchRequests" | "pushRequests", n: number, label: string, call: () => Promise<T>): Promise<T> {
    this.props[kind][n] = label;
    this.triggerUpdate([kind]);
    try {
      return await call();
    } finally {
      delete this.props[kind][n];
      this.triggerUpdate([kind]);
    }
  }

  /** Files a failure under network errors when its cause says so, else under request errors. */
  addError(action: string, error: unknown): void {
    const record: ErrorRecord = { action, message: messageOf(error) };
    const cause = typeof error === "object" && error !== null ? (error as { cause?: unknown }).cause : undefined;
    if (typeof cause === "object" && cause !== null) {
      const c = cause as Record<string, unknown>;
      if (c.isNetwork) record.isNetwork = true;
      if (c.accountName) record.accountName = String(c.accountName);
      if (c.folderName) record.folderName = String(c.folderName);
      if (c.error) record.error = c.error;
    }
    if (record.isNetwork) {
      this.props.networkErrors.unshift(record);
      this.triggerUpdate(["networkErrors"]);
    } else {
      this.props.requestErrors.unshift(record);
      this.triggerUpdate(["requestErrors"]);
    }
    console.error("[requestStore] Received error", record, error);
  }

  clearNetworkErrors(): void {
    this.props.networkErrors = [];
    this.triggerUpdate(["networkErrors"]);
  }
}
