import { EmailsBoard } from "./emails/Board";
import type { AccountSettings } from "../models/types";
import { settingsStore } from "../stores";
import { connectStores } from "../stores/store";
import { WelcomeSettings } from "./settings/WelcomeSettings";

// The main window's view, in the page's first script; the other windows'
// views are loaded by the router with their window.

function MainWindow({ accounts }: { accounts: AccountSettings[] }) {
  return accounts.length === 0 ? <WelcomeSettings /> : <EmailsBoard />;
}

/** The main window: the welcome screen while no account exists, else the board. */
export const EmailsApp = connectStores([settingsStore, ["accounts"]])(MainWindow);
