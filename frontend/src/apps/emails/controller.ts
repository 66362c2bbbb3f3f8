import type { ColumnStores } from "../../stores/columns";
import type { FilterStore } from "../../stores/filter";
import type { MainEmailStore } from "../../stores/mainEmails";
import type { SettingsStore } from "../../stores/settings";
import type { Subscriber } from "../../stores/store";
import type { SystemStore } from "../../stores/system";
import type { KeyboardController } from "../../stores/keyboard";
import { log } from "../../util/log";
import type { SpecialFolderKey } from "../../models/types";

/** Folders every sync pass visits after the columns on show. */
export const EXTRA_SYNC_FOLDERS = ["sent", "drafts", "archive", "trash"] as const satisfies readonly SpecialFolderKey[];

export const UPDATE_CHECK_INTERVAL_MS = 86_400_000;
export const PRELOAD_DELAY_MS = 1000;
export const FOLDER_NAMES_DELAY_MS = 2000;
/** The sync interval used when the settings hold none: a pass never follows a pass without a pause. */
export const DEFAULT_SYNC_INTERVAL_MS = 30_000;

/**
 * The columns of the current column group; an empty list gets an inbox
 * column (in memory: it is saved with the next settings save).
 */
export function boardColumns(settings: SettingsStore): string[] {
  const columns = settings.getCurrentColumns();
  if (columns.length === 0) columns.push("inbox");
  return columns;
}

/**
 * The columns' identities: each column's folder with how many columns of
 * that folder stand left of it. A folder shown twice is two columns, and a
 * column keeps its identity when others move around it.
 */
export function columnKeys(columns: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return columns.map((folder) => {
    const n = seen.get(folder) ?? 0;
    seen.set(folder, n + 1);
    return `${folder}\u0000${n}`;
  });
}

export interface EmailsAppDeps {
  settings: SettingsStore;
  system: SystemStore;
  main: MainEmailStore;
  columns: ColumnStores;
  filter: FilterStore;
  keyboard: KeyboardController;
  trackEvent: (name: string) => unknown;
}

/**
 * The main window's periodic work, started when the view mounts and stopped
 * when it unmounts: update checks, preloading of the folders that threads
 * draw on, the accounts' folder lists and the sync passes.
 */
export class EmailsAppController {
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private updateInterval: ReturnType<typeof setInterval> | null = null;
  private started = false;
  /** Set by stop: a pass or preload under way ends after its current folder. */
  private stopped = false;
  /** The account names last seen: an added account gets its folders' first pages. */
  private accountNames = new Set<string>();
  private readonly accountsFollower: Subscriber = { setState: () => this.onAccountsChanged() };

  constructor(private readonly deps: EmailsAppDeps) {}

  start(): void {
    if (this.started) return;
    this.started = true;
    this.stopped = false;
    const { settings, keyboard, trackEvent } = this.deps;
    if (settings.props.accounts.length > 0) keyboard.enable();
    this.accountNames = new Set(settings.props.accounts.map((a) => a.name));
    settings.subscribe(this.accountsFollower, ["accounts"]);
    this.checkUpdate();
    this.updateInterval = setInterval(() => this.checkUpdate(), UPDATE_CHECK_INTERVAL_MS);
    this.after(PRELOAD_DELAY_MS, () => void this.preloadFolders());
    this.after(FOLDER_NAMES_DELAY_MS, () => this.loadFolderNames());
    this.after(this.syncInterval(), () => void this.getNewEmailsLoop());
    trackEvent("EmailsAppMounted");
  }

  /** Clears every timer; a pass or a preload under way ends after its current folder. */
  stop(): void {
    this.started = false;
    this.stopped = true;
    this.deps.settings.unsubscribe(this.accountsFollower);
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    if (this.updateInterval !== null) clearInterval(this.updateInterval);
    this.updateInterval = null;
  }

  /**
   * "inbox", the columns on show, the extra sync folders and the sidebar
   * folders, each once in the order first named: a folder named twice (the
   * inbox is always a column too when none are saved) would be synchronised
   * twice in one pass.
   */
  getFoldersToSync(): string[] {
    const { settings } = this.deps;
    return [...new Set(["inbox", ...boardColumns(settings), ...EXTRA_SYNC_FOLDERS, ...settings.props.sidebarFolders])];
  }

  /**
   * One sync pass, folder after folder, always in the main store; a folder
   * still syncing (from a column's button) is skipped. The next pass starts
   * syncInterval after this one began, or at once when this one took longer.
   */
  async getNewEmailsLoop(): Promise<void> {
    const { main, columns } = this.deps;
    const began = Date.now();
    const folders = this.getFoldersToSync();
    log.info(`[EmailsApp] New emails sync for current folders: ${folders.join(", ")}`);
    for (const folder of folders) {
      if (this.stopped) return;
      if (columns.columnMetaStore(folder).props.isSyncing) {
        log.info(`[EmailsApp] Not syncing ${folder} as we are already syncing!`);
        continue;
      }
      try {
        await main.syncFolderEmails(folder, {});
      } catch (error) {
        log.error(`[EmailsApp] Sync of ${folder} failed`, error);
      }
    }
    if (this.stopped) return;
    const next = Math.max(0, this.syncInterval() - Math.round(Date.now() - began));
    log.info(`[EmailsApp] Scheduled next new emails sync for ${next}ms`);
    this.after(next, () => void this.getNewEmailsLoop());
  }

  /**
   * Gives each sync folder that is not on show (or every sync folder, for an
   * added account) its column store and its first page, one folder at a time.
   */
  async preloadFolders(withShown = false): Promise<void> {
    const { main, columns, settings } = this.deps;
    const shown = new Set(boardColumns(settings));
    const folders = new Set(this.getFoldersToSync().filter((f) => withShown || !shown.has(f)));
    for (const folder of folders) {
      if (this.stopped) return;
      columns.columnStore(folder);
      try {
        await main.onShowFolder(folder);
      } catch (error) {
        log.error(`[EmailsApp] Preloading ${folder} failed`, error);
      }
    }
  }

  /** An account added while the board runs gets the first pages a start would have given it. */
  private onAccountsChanged(): void {
    const names = this.deps.settings.props.accounts.map((a) => a.name);
    const added = names.some((name) => !this.accountNames.has(name));
    this.accountNames = new Set(names);
    if (!added || this.stopped) return;
    void this.preloadFolders(true);
  }

  loadFolderNames(): void {
    const { settings, filter } = this.deps;
    for (const account of settings.props.accounts) {
      filter.getAccountFolderNames(account.name).catch((error: unknown) => {
        log.error(`[EmailsApp] Failed to get the folder names of ${account.name}`, error);
      });
    }
  }

  private checkUpdate(): void {
    this.deps.system.checkUpdate().catch((error: unknown) => log.error("[EmailsApp] Update check failed", error));
  }

  private syncInterval(): number {
    const ms = this.deps.settings.props.system.syncInterval;
    return ms > 0 ? ms : DEFAULT_SYNC_INTERVAL_MS;
  }

  private after(ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      run();
    }, ms);
    this.timers.add(timer);
  }
}
