import { cloneDeep, isEqual } from "lodash-es";
import { SettingsService } from "../bridge/services";
import { Settings, SPECIAL_FOLDER_KEYS, type AccountSettings } from "../models/types";
import { applyTheme } from "../util/theme";
import { Store } from "./store";
import { log } from "../util/log";

/** The empty name: the default column group. */
export const DEFAULT_COLUMN_GROUP = "";

const rejected = (message: string) => Promise.reject(new Error(message));

/** The settings record of this window; every change is saved whole. */
export class SettingsStore extends Store<Settings> {
  /** The record as it was before the last column or account change. */
  prevProps: Settings;
  hasFirstSet = false;

  constructor(private readonly win: Window = window) {
    super(Settings.createFrom({}));
    this.prevProps = cloneDeep(this.props);
  }

  getCurrentColumns(): string[] {
    const groups = this.props.columnGroups;
    const name = this.props.currentColumnGroup;
    if (!Object.hasOwn(groups, name)) groups[name] = [];
    return groups[name];
  }

  getPrevColumns(): string[] {
    const prev = this.prevProps;
    return Object.hasOwn(prev.columnGroups, prev.currentColumnGroup) ? prev.columnGroups[prev.currentColumnGroup] : [];
  }

  savePrevProps(): void {
    this.prevProps = cloneDeep(this.props);
  }

  closeColumnGroup(): Promise<void> {
    this.savePrevProps();
    this.props.currentColumnGroup = DEFAULT_COLUMN_GROUP;
    return this.putSettings();
  }

  selectColumnGroup(name: string): Promise<void> {
    this.savePrevProps();
    this.props.currentColumnGroup = name;
    return this.putSettings();
  }

  saveColumnGroup(name: string): Promise<void> {
    if (this.props.currentColumnGroup !== DEFAULT_COLUMN_GROUP) return rejected("cannot save existing column group");
    if (Object.hasOwn(this.props.columnGroups, name)) return rejected("cannot overwrite existing column group");
    this.savePrevProps();
    const columns = this.getCurrentColumns();
    this.props.columnGroups[name] = columns;
    this.props.currentColumnGroup = name;
    this.props.columnGroups[DEFAULT_COLUMN_GROUP] = [];
    return this.putSettings();
  }

  deleteCurrentColumnGroup(): Promise<void> {
    const current = this.props.currentColumnGroup;
    if (current === DEFAULT_COLUMN_GROUP) return rejected("cannot delete default column group");
    this.savePrevProps();
    delete this.props.columnGroups[current];
    this.props.currentColumnGroup = DEFAULT_COLUMN_GROUP;
    return this.putSettings();
  }

  setColumn(name: string, index: number): Promise<void> {
    this.savePrevProps();
    this.getCurrentColumns()[index] = name;
    return this.putSettings();
  }

  addColumn(name: string): Promise<void> {
    this.savePrevProps();
    this.getCurrentColumns().push(name);
    return this.putSettings();
  }

  // Columns are told apart by position: a folder may show in two of them.

  removeColumn(index: number): Promise<void> {
    this.savePrevProps();
    const columns = this.getCurrentColumns();
    this.props.columnGroups[this.props.currentColumnGroup] = columns.filter((_, i) => i !== index);
    return this.putSettings();
  }

  moveColumn(index: number, delta: number): Promise<void> {
    this.savePrevProps();
    const columns = this.getCurrentColumns();
    // A position off the board moves nothing (splicing at -1 would take the
    // last column instead), and a move past either end stops at that end.
    if (index >= 0 && index < columns.length) {
      const [name] = columns.splice(index, 1);
      const to = Math.min(Math.max(index + delta, 0), columns.length);
      columns.splice(to, 0, name);
    }
    return this.putSettings();
  }

  moveColumnLeft(index: number): Promise<void> {
    return this.moveColumn(index, -1);
  }

  moveColumnRight(index: number): Promise<void> {
    return this.moveColumn(index, 1);
  }

  addSidebarFolder(name: string): Promise<void> {
    if (this.props.sidebarFolders.includes(name)) return Promise.resolve();
    this.props.sidebarFolders.push(name);
    return this.putSettings(["sidebarFolders"]);
  }

  removeSidebarFolder(name: string): Promise<void> {
    if (!this.props.sidebarFolders.includes(name)) return Promise.resolve();
    this.props.sidebarFolders = this.props.sidebarFolders.filter((f) => f !== name);
    return this.putSettings(["sidebarFolders"]);
  }

  /** null stands for all accounts. */
  setCurrentAccount(name: string | null): Promise<void> {
    this.savePrevProps();
    if (name === this.props.currentAccount) return Promise.resolve();
    this.props.currentAccount = name;
    return this.putSettings(["currentAccount"]);
  }

  updateSettings(partial: Partial<Settings>): Promise<void> {
    this.props = { ...this.props, ...partial };
    return this.putSettings();
  }

  putSettings(names?: readonly string[]): Promise<void> {
    this.triggerUpdate(names);
    applyTheme(this.props, this.win);
    return SettingsService.PutSettings(this.props);
  }

  setSettings(record: Settings): void {
    if (isEqual(record, this.props)) {
      log.info("[settingsStore] Skip applying identical settings");
      return;
    }
    this.props = record;
    if (!this.hasFirstSet) {
      this.hasFirstSet = true;
      this.savePrevProps();
    }
    this.triggerUpdate();
    applyTheme(this.props, this.win);
  }

  async getSettings(): Promise<void> {
    this.setSettings(await SettingsService.GetSettings());
  }

  getAccountSettings(name: string): AccountSettings | undefined {
    return this.props.accounts.find((a) => a.name === name);
  }

  /**
   * The special folder (its alias, as "archive") whose server folder some
   * account names so, if any. The back end serves both names from one
   * folder state, so a column must open under one of them only: what one
   * name's sync hands out, the other's never sees.
   */
  specialFolderNamed(name: string): string | undefined {
    for (const account of this.props.accounts) {
      for (const key of SPECIAL_FOLDER_KEYS) {
        const server = account.folders?.[key];
        // INBOX is the one name a server matches without regard to case.
        if (server && (server === name || (key === "inbox" && server.toUpperCase() === name.toUpperCase()))) return key;
      }
    }
    return undefined;
  }

  /** Applies a "SettingsChangedEvent" that reached this window. */
  receiveSettingsChanged(data: unknown): void {
    log.info("[settingsStore] Received settings changed event");
    this.setSettings(Settings.createFrom(data));
  }
}
