import { Store } from "./store";

// Stores whose operations belong to the main-window, thread-view and
// keyboard code; here they get their props so that every store of the page
// exists from load on.

export interface ThreadProps {
  thread: unknown;
  messages: unknown[] | null;
  fetching: boolean;
}

export class ThreadStore extends Store<ThreadProps> {
  isOpen = false;
  onClose: (() => void) | null = null;

  constructor() {
    super({ thread: null, messages: null, fetching: false });
  }
}

/** The main window's key controller: disabled until the main window enables it. */
export class KeyboardController {
  disabled = true;
  currentComponent: unknown = null;

  enable(): void {
    this.disabled = false;
  }

  disable(): void {
    this.disabled = true;
  }
}
