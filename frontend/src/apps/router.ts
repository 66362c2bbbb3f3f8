import type { ComponentType } from "react";
import { EmailsApp, startEmailsApp } from "./views";
import { log } from "../util/log";

export interface Route {
  app: string;
  /**
   * The view's code. The main window's is in the page's first script; the
   * other windows' code is a module of its own, loaded only by their window.
   */
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  load: () => Promise<ComponentType<any>>;
  props: Record<string, unknown>;
  /** Props fetched before the view is shown; it never rejects once its code is loaded. */
  prepare?: () => Promise<Record<string, unknown>>;
  /** Work the view asks for as soon as the settings are in, before its first render. */
  start?: () => void;
}

/** The view for the page address's query key `app`, or null (with a console warning) for none. */
export function route(search: string): Route | null {
  const query = new URLSearchParams(search);
  const app = query.get("app") ?? "";
  switch (app) {
    case "emails":
      return { app, load: () => Promise.resolve(EmailsApp), props: {}, start: startEmailsApp };
    case "settings":
      return { app, load: () => import("./settings/SettingsApp").then((m) => m.SettingsApp), props: {} };
    case "meta":
      return { app, load: () => import("./meta/MetaApp").then((m) => m.MetaApp), props: {} };
    case "debug":
      return {
        app,
        load: () => import("./debug/DebugApp").then((m) => m.DebugApp),
        props: {
          accountName: query.get("accountName") ?? "",
          folderName: query.get("folderName") ?? "",
          uid: query.get("uid") ?? "",
        },
      };
    case "send": {
      const load = () => import("./send/SendApp").then((m) => m.SendApp);
      // A reply or forward fetches its message and quote first.
      if (!query.has("mode")) return { app, load, props: {} };
      const prepare = () =>
        import("./send/prepare").then((m) => m.prepareSend(query) as Promise<Record<string, unknown>>);
      return { app, load, props: {}, prepare };
    }
    default:
      log.warn(`unknown app: ${app}`);
      return null;
  }
}
