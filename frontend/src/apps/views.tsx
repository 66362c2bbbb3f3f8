import { EmailsBoard } from "./emails/Board";
import type { AccountSettings } from "../models/types";
import { settingsStore } from "../stores";
import { connectStores } from "../stores/store";
import { WelcomeSettings } from "./settings/WelcomeSettings";

// The window views. Each is a frame that its own window's code fills in.

function MainWindow({ accounts }: { accounts: AccountSettings[] }) {
  return accounts.length === 0 ? <WelcomeSettings /> : <EmailsBoard />;
}

/** The main window: the welcome screen while no account exists, else the board. */
export const EmailsApp = connectStores([settingsStore, ["accounts"]])(MainWindow);

export { SettingsApp } from "./settings/SettingsApp";
export { MetaApp } from "./meta/MetaApp";
export { DebugApp, type DebugAppProps } from "./debug/DebugApp";
export { SendApp } from "./send/SendApp";
