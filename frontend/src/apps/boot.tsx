import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { TooltipLayer } from "../components/Tooltip";
import { settingsStore, systemStore } from "../stores";
import { applyTheme } from "../util/theme";
import type { Route } from "./router";
import { log } from "../util/log";

/**
 * Loads the view's code, the settings, the version and the debug flag
 * together, then renders the view. A failure renders nothing and rejects: the
 * unhandled-rejection handler records it and the loading notice stays.
 */
export async function boot({ load, props, prepare, start }: Route, doc: Document = document): Promise<void> {
  log.info("Booting app");
  const [View, prepared] = await Promise.all([
    load(),
    prepare ? prepare() : {},
    settingsStore.getSettings(),
    systemStore.checkCurrentVersion(),
    systemStore.checkDebug(),
  ]);
  applyTheme(settingsStore.props, doc.defaultView ?? window);
  log.info("Settings loaded, bootstrapping app to DOM...");
  start?.();
  doc.getElementById("no-app")?.remove();
  const root = doc.querySelector("[data-app-root]");
  if (!root) throw new Error("page has no element with data-app-root");
  createRoot(root).render(
    <ErrorBoundary>
      <section className="frameless">
        <TooltipLayer />
        <View {...props} {...prepared} />
      </section>
    </ErrorBoundary>,
  );
}
