import type { Email } from "../models/types";
import type { Meta } from "../models/emails";
import { Store } from "./store";

// Stores whose operations belong to the threading, main-window, thread-view
// and keyboard code; here they get their props and data so that every store
// of the page exists from load on.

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

export class SearchStore extends Store<{ isSearching: boolean }> {
  constructor() {
    super({ isSearching: false });
  }
}

/** A loaded message as the e-mail stores keep it. */
export interface StoredEmail extends Email {
  accountMessageId: string;
  folderUids: Record<string, number>;
  originalReferences: string[];
}

/** The message data shared by the main and the search e-mail store. */
export class BaseEmailStore extends Store<Record<string, never>> {
  active = false;
  /** accountMessageId to message, in order of first insertion. */
  emails = new Map<string, StoredEmail>();
  /** "<account>-<folder>" to UID to message. */
  accountFolderUidToEmail = new Map<string, Map<number, StoredEmail>>();
  /** Folder name to account name to the last page or sync meta record. */
  meta = new Map<string, Map<string, Meta>>();
  referencedMessageIDs = new Set<string>();

  constructor() {
    super({});
  }

  reset(): void {
    this.emails = new Map();
    this.accountFolderUidToEmail = new Map();
    this.meta = new Map();
    this.referencedMessageIDs = new Set();
  }
}

export class MainEmailStore extends BaseEmailStore {
  initializedFolderNames = new Set<string>();

  constructor() {
    super();
    this.active = true;
  }
}

export class SearchEmailStore extends BaseEmailStore {
  searchValue = "";
}

/** The main window's key controller: disabled until the main window enables it. */
export class KeyboardController {
  disabled = true;
  currentComponent: unknown = null;
}
