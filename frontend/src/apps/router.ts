import type { ComponentType } from "react";
import { DebugApp, EmailsApp, MetaApp, SendApp, SettingsApp } from "./views";

export interface Route {
  app: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  View: ComponentType<any>;
  props: Record<string, unknown>;
}

/** The view for the page address's query key `app`, or null (with a console warning) for none. */
export function route(search: string): Route | null {
  const query = new URLSearchParams(search);
  const app = query.get("app") ?? "";
  switch (app) {
    case "emails":
      return { app, View: EmailsApp, props: {} };
    case "settings":
      return { app, View: SettingsApp, props: {} };
    case "meta":
      return { app, View: MetaApp, props: {} };
    case "debug":
      return {
        app,
        View: DebugApp,
        props: {
          accountName: query.get("accountName") ?? "",
          folderName: query.get("folderName") ?? "",
          uid: query.get("uid") ?? "",
        },
      };
    case "send":
      return { app, View: SendApp, props: {} };
    default:
      console.warn(`unknown app: ${app}`);
      return null;
  }
}
