import { Store } from "./store";

export interface ColumnMetaProps {
  /** Account name to the folder's message count there. */
  counts: Record<string, number>;
  syncCount: number;
  loadCount: number;
  isLoading: boolean;
  isSyncing: boolean;
}

export class ColumnMetaStore extends Store<ColumnMetaProps> {
  constructor(readonly folderName: string) {
    super({ counts: {}, syncCount: 0, loadCount: 0, isLoading: false, isSyncing: false });
  }
}

export interface ColumnProps {
  threads: unknown[];
  incomingThreads: unknown[];
  hidden: boolean;
  open: boolean;
}

export class ColumnStore extends Store<ColumnProps> {
  readonly hiddenThreadHashes = new Set<string>();

  constructor(readonly folderName: string) {
    super({ threads: [], incomingThreads: [], hidden: false, open: false });
  }
}

/**
 * The column stores and column meta stores of a window, by folder name, made
 * on first use and never dropped. The creation order of the column stores is
 * the order in which threads are handed to them.
 */
export class ColumnStores {
  private readonly columns = new Map<string, ColumnStore>();
  private readonly metas = new Map<string, ColumnMetaStore>();

  columnStore(folderName: string): ColumnStore {
    let store = this.columns.get(folderName);
    if (!store) {
      console.log(`Creating new column store: ${folderName}.`);
      store = new ColumnStore(folderName);
      this.columns.set(folderName, store);
    }
    return store;
  }

  columnMetaStore(folderName: string): ColumnMetaStore {
    let store = this.metas.get(folderName);
    if (!store) {
      console.log(`Creating new column meta store: ${folderName}.`);
      store = new ColumnMetaStore(folderName);
      this.metas.set(folderName, store);
    }
    return store;
  }

  /** Folder names that have a column store, in creation order. */
  columnFolderNames(): string[] {
    return [...this.columns.keys()];
  }
}
