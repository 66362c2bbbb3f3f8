import { useEffect } from "react";
import { HeaderErrors } from "../components/HeaderErrors";
import { StatusFooter } from "../components/StatusFooter";
import { startEmailsApp } from "./emails/mount";
import type { AccountSettings } from "../models/types";
import { settingsStore } from "../stores";
import { connectStores } from "../stores/store";
import { WelcomeSettings } from "./settings/WelcomeSettings";

// The window views. Each is a frame that its own window's code fills in; the
// main window already carries the error icons and the status footer that
// every request reports to.

export function EmailsBoard() {
  useEffect(startEmailsApp, []);
  return (
    <div className="emails-app" data-view="emails">
      <div className="sidebar">
        <div className="sidebar-header">
          <HeaderErrors />
        </div>
        <div className="sidebar-footer">
          <StatusFooter />
        </div>
      </div>
    </div>
  );
}

function MainWindow({ accounts }: { accounts: AccountSettings[] }) {
  return accounts.length === 0 ? <WelcomeSettings /> : <EmailsBoard />;
}

/** The main window: the welcome screen while no account exists, else the board. */
export const EmailsApp = connectStores([settingsStore, ["accounts"]])(MainWindow);

export { SettingsApp } from "./settings/SettingsApp";
export { MetaApp } from "./meta/MetaApp";
export { DebugApp, type DebugAppProps } from "./debug/DebugApp";
export { SendApp } from "./send/SendApp";
