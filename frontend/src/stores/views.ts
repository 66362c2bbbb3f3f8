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

// The key controller lives in its own module.
export { KeyboardController } from "./keyboard";
