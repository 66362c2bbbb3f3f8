// The icon font with the 4.x class names the views use ("fa fa-star-o").
import "@fortawesome/fontawesome-free/css/fontawesome.css";
import "@fortawesome/fontawesome-free/css/solid.css";
import "@fortawesome/fontawesome-free/css/regular.css";
import "@fortawesome/fontawesome-free/css/brands.css";
import "@fortawesome/fontawesome-free/css/v4-shims.css";
import "@fontsource/open-sans/400.css";
import "@fontsource/open-sans/600.css";
import "@fontsource/open-sans/700.css";
import "./styles/themes.css";
import "./styles/page.css";
import "./styles/emails.css";

import { boot } from "./apps/boot";
import { route } from "./apps/router";
import { Bridge, bridge, detectTransport, setBridge } from "./bridge/bridge";
import { SETTINGS_CHANGED_EVENT } from "./bridge/methods";
import { installGlobals, requestStore, settingsStore } from "./stores";

window.addEventListener("error", (event) => {
  requestStore.addError("JS error", event.error ?? event.message);
});
window.addEventListener("unhandledrejection", (event) => {
  requestStore.addError("Promise rejection", event.reason);
});

const transport = detectTransport(window);
if (transport) setBridge(new Bridge(transport));
installGlobals(window);
bridge().on(SETTINGS_CHANGED_EVENT, (event) => settingsStore.receiveSettingsChanged(event.data));

const chosen = route(window.location.search);
if (chosen) void boot(chosen);
