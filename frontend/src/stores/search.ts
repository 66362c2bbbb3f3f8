import { EmailsService } from "../bridge/services";
import { BaseEmailStore } from "./emails";
import { forEachAccount, present, type EmailLoader, type MainEmailStore, type PageOptions, type SyncOptions } from "./mainEmails";
import type { SettingsStore } from "./settings";
import { Store } from "./store";
import { log } from "../util/log";

/** The store of search results: every account's matches in the columns on show. */
export class SearchEmailStore extends BaseEmailStore implements EmailLoader {
  /** The current search text. */
  searchValue = "";
  /** Counts the resets, so that answers to an older text are known. */
  private generation = 0;

  /** Takes a new search text: a different one empties the store and the columns. */
  setSearchValue(text: string): void {
    if (text === this.searchValue) return;
    this.reset();
    this.generation++;
    this.processEmailChanges({ forceProcess: true });
    this.searchValue = text;
  }

  /** Searches the folder of every account (the current account does not narrow it); failures are only logged. */
  async getFolderEmails(folder: string, _options: PageOptions = {}): Promise<void> {
    const meta = this.deps.columns.columnMetaStore(folder);
    const text = this.searchValue;
    const generation = this.generation;
    meta.setSearchRunning(true);
    try {
      const outcomes = await forEachAccount(this.getAccountKeys(), async (account) => {
        const found = present(
          await this.deps.requests.doFetchRequest(`Search & fetch emails from ${account}/${folder}`, () =>
            EmailsService.SearchAccountFolderEmails(account, folder, text),
          ),
        );
        // After a reset these would join the new text's results.
        if (generation !== this.generation) {
          log.info(`Dropping ${found.length} results of an old search in ${account}/${folder}`);
          return;
        }
        if (found.length === 0) return;
        void this.addEmailsToAccountFolder(account, folder, found);
        this.processEmailChanges();
      });
      for (const outcome of outcomes) if (outcome.status === "rejected") log.error(`Search failed in ${folder}`, outcome.reason);
    } finally {
      meta.setSearchRunning(false);
    }
  }

  async syncFolderEmails(folder: string, options: SyncOptions = {}): Promise<void> {
    log.info("Sync on search email store is a no-op!");
    await this.getFolderEmails(folder, options);
  }

  /** While searching, new columns load nothing more. */
  async onShowFolder(_folder: string): Promise<void> {}

  /** While searching, scrolling loads nothing more. */
  async onScrollFolder(_folder: string, _atBottom: boolean, _accountNames?: readonly string[]): Promise<void> {}
}

/** Holds both e-mail stores and says which one the columns show. */
export class EmailStoreSwitcher {
  private current: BaseEmailStore & EmailLoader;

  constructor(
    readonly main: MainEmailStore,
    readonly searchStore: SearchEmailStore,
    private readonly settings: SettingsStore,
  ) {
    this.current = main;
  }

  /** The store whose threads are on show: the main one unless searching. */
  getCurrentEmailStore(): BaseEmailStore & EmailLoader {
    return this.current;
  }

  /** Shows the search results in place of the board's mail. */
  startSearching(): void {
    this.activate(this.searchStore, this.main);
  }

  /** Shows the board's mail again, at once. */
  stopSearching(): void {
    this.activate(this.main, this.searchStore);
  }

  private activate(on: BaseEmailStore & EmailLoader, off: BaseEmailStore): void {
    off.active = false;
    on.active = true;
    this.current = on;
    // Rebuilt now rather than after the debounce: the columns switch in the
    // same update as the search bar.
    on._processEmailChanges({ forceProcess: true });
  }

  /** Searches every column on show for the text, from the newest message. */
  async search(text: string): Promise<void> {
    this.searchStore.setSearchValue(text);
    await Promise.all(this.settings.getCurrentColumns().map((column) => this.searchStore.getFolderEmails(column, { reset: true })));
  }
}

export class SearchStore extends Store<{ isSearching: boolean }> {
  constructor(private readonly switcher: EmailStoreSwitcher) {
    super({ isSearching: false });
  }

  open(): void {
    if (this.props.isSearching) return;
    this.props.isSearching = true;
    this.triggerUpdate(["isSearching"]);
    this.switcher.startSearching();
  }

  close(): void {
    if (!this.props.isSearching) return;
    this.props.isSearching = false;
    this.triggerUpdate(["isSearching"]);
    this.switcher.stopSearching();
  }

  toggle(): void {
    if (this.props.isSearching) this.close();
    else this.open();
  }
}
