import type { ComponentType } from "react";
import { DebugApp, EmailsApp, MetaApp, SendApp, SettingsApp } from "./views";
import { prepareSend } from "./send/prepare";

export interface Route {
  app: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  View: ComponentType<any>;
  props: Record<string, unknown>;
  /** Props fetched before the view is shown; it never rejects. */
  prepare?: () => Promise<Record<string, unknown>>;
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
      // A reply or forward fetches its message and quote first.
      if (!query.has("mode")) return { app, View: SendApp, props: {} };
      return { app, View: SendApp, props: {}, prepare: () => prepareSend(query) as Promise<Record<string, unknown>> };
    default:
      console.warn(`unknown app: ${app}`);
      return null;
  }
}
