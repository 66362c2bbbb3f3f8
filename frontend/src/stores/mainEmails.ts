import { EmailsService } from "../bridge/services";
import type { Email } from "../models/types";
import { accountFolderKey, BaseEmailStore, type EmailStoreDeps, type ProcessOptions } from "./emails";
import { log } from "../util/log";

export interface SyncOptions extends ProcessOptions {
  /** The accounts to synchronise; the current account, or every account, when absent. */
  accountNames?: readonly string[];
}

export interface PageOptions extends SyncOptions {
  /** Messages per account; the setting batchSize when absent. */
  batchSize?: number;
  /** Start again from the newest message. */
  reset?: boolean;
}

/** Below this share of the average loaded count an account is paged while scrolling. */
export const BALANCE_FACTOR = 0.5;

/** The outcome of one account's part of a folder operation. */
export type AccountOutcome = PromiseSettledResult<unknown>;

/**
 * Runs one account's part of a folder operation for every account at once and
 * waits for all of them: a failing account never cuts the others short.
 */
export function forEachAccount(accounts: readonly string[], run: (account: string) => Promise<unknown>): Promise<AccountOutcome[]> {
  return Promise.allSettled(accounts.map((account) => run(account)));
}

/** The loading operations the columns, the sync pass and the header buttons call on the active store. */
export interface EmailLoader {
  syncFolderEmails(folder: string, options?: SyncOptions): Promise<void>;
  getFolderEmails(folder: string, options?: PageOptions): Promise<void>;
  onShowFolder(folder: string): Promise<void>;
  onScrollFolder(folder: string, atBottom: boolean, accountNames?: readonly string[]): Promise<void>;
}

/** Drops the null entries a response list may carry. */
export function present(emails: ReadonlyArray<Email | null>): Email[] {
  return emails.filter((e): e is Email => e != null);
}

/** The store of the board's mail: first pages, synchronisation and scroll paging. */
export class MainEmailStore extends BaseEmailStore implements EmailLoader {
  /**
   * Folders whose first page has been asked for, each with the accounts it
   * was asked for; only grows. An account added later still gets its first
   * page from the top when the folder is shown again.
   */
  initializedFolders = new Map<string, Set<string>>();
  /** Each folder's first load (its first pages, then a sync) while it runs. */
  private readonly firstLoads = new Map<string, Promise<void>>();

  constructor(deps: EmailStoreDeps) {
    super(deps);
    this.active = true;
  }

  /** As the base store does; an account of that name added again gets its first pages anew. */
  override keepAccounts(names: readonly string[]): void {
    const keep = new Set(names);
    for (const paged of this.initializedFolders.values()) {
      for (const account of [...paged]) if (!keep.has(account)) paged.delete(account);
    }
    super.keepAccounts(names);
  }

  /** Synchronises the folder for the chosen accounts; failures are recorded once every account has finished. */
  async syncFolderEmails(folder: string, options: SyncOptions = {}): Promise<void> {
    const meta = this.deps.columns.columnMetaStore(folder);
    meta.setSyncing(true);
    try {
      const accounts = this.chosenAccounts(options.accountNames);
      const outcomes = await forEachAccount(accounts, (account) => this.syncEmails(account, folder, options));
      this.recordFailures("Failed to sync folder emails", accounts, outcomes);
    } finally {
      meta.setSyncing(false);
    }
  }

  private async syncEmails(account: string, folder: string, options: SyncOptions): Promise<void> {
    const resp = await this.deps.requests.doFetchRequest(`Sync: ${account}/${folder}`, () =>
      EmailsService.SyncAccountFolderEmails(account, folder),
    );
    if (!this.hasAccount(account)) return;
    this.setMetaForAccountFolder(account, folder, resp.meta);
    const emails = present(resp.emails);
    let applied = false;
    if (resp.readUids.length > 0) {
      this.setEmailsReadByUid(account, folder, resp.readUids);
      applied = true;
    }
    if (resp.unreadUids.length > 0) {
      this.setEmailsUnreadByUid(account, folder, resp.unreadUids);
      applied = true;
    }
    for (const [uids, flagged] of [[resp.flaggedUids, true], [resp.unflaggedUids, false]] as const) {
      if (uids.length === 0) continue;
      this.setEmailsFlaggedByUid(account, folder, uids, flagged);
      applied = true;
    }
    if (resp.deletedUids.length > 0) {
      this.deleteEmailsFromAccountFolder(account, folder, resp.deletedUids);
      applied = true;
    }
    if (emails.length > 0) {
      void this.addEmailsToAccountFolder(account, folder, emails);
      applied = true;
    }
    if (applied || options.forceProcess) this.processEmailChanges({ forceProcess: options.forceProcess });
  }

  /** Loads the next page of the folder for the chosen accounts; failures are recorded once every account has finished. */
  async getFolderEmails(folder: string, options: PageOptions = {}): Promise<void> {
    const batchSize = options.batchSize ?? this.deps.settings.props.system.batchSize;
    const meta = this.deps.columns.columnMetaStore(folder);
    // Threads go only to folders that have a column store. The board's start
    // asks before its columns mount; a page that came first would be shown
    // nowhere, yet be told "in" (the column then says it is empty), and a
    // sync that brings nothing new rebuilds nothing.
    this.deps.columns.columnStore(folder);
    meta.setLoading(true);
    try {
      const accounts = this.chosenAccounts(options.accountNames);
      const outcomes = await forEachAccount(accounts, (account) =>
        this.getEmails(account, folder, { reset: options.reset ?? false, batchSize }, options),
      );
      // First pages are what the column starts from: shown once every
      // account's is in, not held for the burst, whose wait the folder's
      // sync (started next) would fill and, bringing changes, prolong. One
      // account's page alone would show its part of a shared thread.
      const first = options.reset || meta.props.firstPage !== "in";
      if (first) this.flushEmailChanges();
      // Told in the same task as the threads: the column never shows itself
      // empty before its first page is on show.
      if (outcomes.length === 0 || outcomes.some((o) => o.status === "fulfilled")) meta.setFirstPage("in");
      else if (first) meta.setFirstPage("failed");
      this.recordFailures("Failed to get folder emails", accounts, outcomes);
    } finally {
      meta.setLoading(false);
    }
  }

  private async getEmails(account: string, folder: string, page: { reset: boolean; batchSize: number }, options: PageOptions): Promise<void> {
    const resp = await this.deps.requests.doFetchRequest(`Paginate ${account}/${folder}`, () =>
      EmailsService.GetAccountFolderEmails(account, folder, page),
    );
    if (!this.hasAccount(account)) return;
    this.setMetaForAccountFolder(account, folder, resp.meta);
    const emails = present(resp.emails);
    if (emails.length > 0) void this.addEmailsToAccountFolder(account, folder, emails);
    if (emails.length > 0 || options.forceProcess) this.processEmailChanges({ forceProcess: options.forceProcess });
  }

  /**
   * A column for the folder is shown. The first time for an account, that
   * account's first page (whatever the current account) and then a sync; a
   * column that was only re-mounted by a column change does nothing;
   * otherwise a sync, then a page for every account that has less than a
   * batch loaded.
   */
  async onShowFolder(folder: string): Promise<void> {
    const paged = this.initializedFolders.get(folder);
    const fresh = this.getAccountKeys().filter((account) => !paged?.has(account));
    if (!paged || fresh.length > 0) {
      // Marked before the first page is asked for: the preloading and a
      // column mounting at the same time would otherwise both page from the top.
      const marked = paged ?? new Set<string>();
      for (const account of fresh) marked.add(account);
      this.initializedFolders.set(folder, marked);
      const load = (async () => {
        await this.getFolderEmails(folder, { reset: true, accountNames: fresh });
        await this.syncFolderEmails(folder);
      })();
      this.firstLoads.set(folder, load);
      try {
        await load;
      } finally {
        if (this.firstLoads.get(folder) === load) this.firstLoads.delete(folder);
      }
      return;
    }
    // A column shown while the folder's first load runs (the board's start
    // asks before its columns mount) waits for that load, not a sync of its own.
    const first = this.firstLoads.get(folder);
    if (first) return first;
    if (this.deps.settings.getPrevColumns().includes(folder)) {
      log.info(`[mainEmailStore] onShowFolder: skip folder in prev cols: ${folder}`);
      return;
    }
    await this.syncFolderEmails(folder);
    const batchSize = this.deps.settings.props.system.batchSize;
    const small = this.getAccountKeys().filter((account) => this.loadedCount(account, folder) < batchSize);
    if (small.length > 0) await this.getFolderEmails(folder, { accountNames: small });
  }

  /**
   * The user scrolled a column down. At the bottom every chosen account is
   * paged; above it, the named accounts, or else the accounts that lag
   * behind the others (below half the average loaded count).
   */
  async onScrollFolder(folder: string, atBottom: boolean, accountNames?: readonly string[]): Promise<void> {
    if (this.deps.columns.columnMetaStore(folder).props.isLoading) {
      log.info(`Not loading more ${folder} as we are already loading!`);
      return;
    }
    if (atBottom) {
      log.info(`[mainEmailStore] onsScrollFolder: ${folder}, paginating all accounts`);
      return this.getFolderEmails(folder);
    }
    if (accountNames) return this.getFolderEmails(folder, { accountNames });

    const counts = this.getAccountKeys().map((account) => [account, this.loadedCount(account, folder)] as const);
    const average = counts.reduce((sum, [, n]) => sum + n, 0) / counts.length;
    const small = counts.filter(([, n]) => n < average * BALANCE_FACTOR).map(([account]) => account);
    if (small.length === 0) {
      log.info(`[mainEmailStore] onScrollFolder: ${folder}, not bottom & accounts balanced:`, Object.fromEntries(counts));
      return;
    }
    log.info(`[mainEmailStore] onScrollFolder: ${folder}, paginating small accounts: ${small.join(", ")}`);
    return this.getFolderEmails(folder, { accountNames: small });
  }

  /** How many messages of the account are loaded in the folder. */
  loadedCount(account: string, folder: string): number {
    return this.accountFolderUidToEmail.get(accountFolderKey(account, folder))?.size ?? 0;
  }

  /** Records each account's failure; an account removed while its call ran has none to report. */
  private recordFailures(action: string, accounts: readonly string[], outcomes: readonly AccountOutcome[]): void {
    outcomes.forEach((outcome, i) => {
      if (outcome.status === "rejected" && this.hasAccount(accounts[i])) this.deps.requests.addError(action, outcome.reason);
    });
  }
}
