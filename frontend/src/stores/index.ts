import { ColumnStores } from "./columns";
import { ContactsStore } from "./contacts";
import { ControlInputStore } from "./controlInput";
import { FilterStore } from "./filter";
import { RequestStore } from "./request";
import { SettingsStore } from "./settings";
import { SystemStore } from "./system";
import { TooltipStore } from "./tooltip";
import { MainEmailStore } from "./mainEmails";
import { EmailStoreSwitcher, SearchEmailStore, SearchStore } from "./search";
import { ThreadStore } from "./thread";
import { KeyboardController } from "./keyboard";

// The stores of this window, made when the script loads and kept for the
// life of the page. Other windows have their own.

export const tooltipStore = new TooltipStore();
export const settingsStore = new SettingsStore();
export const systemStore = new SystemStore();
export const controlInputStore = new ControlInputStore();
export const requestStore = new RequestStore(() => settingsStore.props.system.undoMS);
export const columnStores = new ColumnStores();
const emailStoreDeps = { settings: settingsStore, requests: requestStore, columns: columnStores };
export const mainEmailStore = new MainEmailStore(emailStoreDeps);
export const searchEmailStore = new SearchEmailStore(emailStoreDeps);
export const emailStoreSwitcher = new EmailStoreSwitcher(mainEmailStore, searchEmailStore, settingsStore);
export const searchStore = new SearchStore(emailStoreSwitcher);
// An account removed in any window leaves this one's mail as the settings
// change arrives.
settingsStore.subscribe(
  {
    setState: () => {
      const names = settingsStore.props.accounts.map((a) => a.name);
      mainEmailStore.keepAccounts(names);
      searchEmailStore.keepAccounts(names);
    },
  },
  ["accounts"],
);
export const contactsStore = new ContactsStore();
export const filterStore = new FilterStore(settingsStore);
export const threadStore = new ThreadStore({
  columns: columnStores,
  currentColumns: () => settingsStore.getCurrentColumns(),
  requests: requestStore,
  contacts: contactsStore,
});
export const keyboard = new KeyboardController();

export function getColumnStore(folderName: string) {
  return columnStores.columnStore(folderName);
}

export function getColumnMetaStore(folderName: string) {
  return columnStores.columnMetaStore(folderName);
}

/** Makes the stores that debugging and the shell reach by name properties of the page's global object. */
export function installGlobals(win: Window): void {
  Object.assign(win, { settingsStore, systemStore, requestStore, mainEmailStore, contactsStore, filterStore, keyboard });
}
