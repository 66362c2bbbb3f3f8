import { columnStores, filterStore, keyboard, mainEmailStore, settingsStore, systemStore } from "../../stores";
import { trackEvent } from "../../util/analytics";
import { EmailsAppController } from "./controller";

/** Starts the main window's periodic work over the page's stores; returns its stop. */
export function startEmailsApp(): () => void {
  const controller = new EmailsAppController({
    settings: settingsStore,
    system: systemStore,
    main: mainEmailStore,
    columns: columnStores,
    filter: filterStore,
    keyboard,
    trackEvent: (name) => trackEvent(name),
  });
  controller.start();
  return () => controller.stop();
}
