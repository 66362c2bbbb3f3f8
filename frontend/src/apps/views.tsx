import { useEffect } from "react";
import { HeaderErrors } from "../components/HeaderErrors";
import { StatusFooter } from "../components/StatusFooter";
import { startEmailsApp } from "./emails/mount";

// The window views. Each is a frame that its own window's code fills in; the
// main window already carries the error icons and the status footer that
// every request reports to.

export function EmailsApp() {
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

export function SettingsApp() {
  return <div className="settings-app" data-view="settings" />;
}

export function MetaApp() {
  return <div className="meta-app" data-view="meta" />;
}

export interface DebugAppProps {
  accountName: string;
  folderName: string;
  uid: string;
}

export function DebugApp(props: Partial<DebugAppProps>) {
  return (
    <div
      className="debug-app"
      data-view="debug"
      data-account={props.accountName ?? ""}
      data-folder={props.folderName ?? ""}
      data-uid={props.uid ?? ""}
    />
  );
}

export function SendApp() {
  return <div className="send-app" data-view="send" />;
}
