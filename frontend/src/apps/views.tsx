import { EmailsBoard } from "./emails/Board";
import type { AccountSettings } from "../models/types";
import { emailStoreSwitcher, settingsStore } from "../stores";
import { boardColumns } from "./emails/controller";
import { connectStores } from "../stores/store";
import { WelcomeSettings } from "./settings/WelcomeSettings";

// The main window's view, in the page's first script; the other windows'
// views are loaded by the router with their window.

function MainWindow({ accounts }: { accounts: AccountSettings[] }) {
  return accounts.length === 0 ? <WelcomeSettings /> : <EmailsBoard />;
}

/** The main window: the welcome screen while no account exists, else the board. */
export const EmailsApp = connectStores([settingsStore, ["accounts"]])(MainWindow);

/**
 * Asks for the board's first pages before it renders: the back end's answer
 * then arrives while the page builds and lays out the board, which took
 * longer than the round trip. Each column, as it mounts, joins its folder's
 * load.
 */
export function startEmailsApp(): void {
  if (settingsStore.props.accounts.length === 0) return;
  const store = emailStoreSwitcher.getCurrentEmailStore();
  for (const folder of boardColumns(settingsStore)) void store.onShowFolder(folder);
}
