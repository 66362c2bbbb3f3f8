import { useEffect } from "react";
import type { Settings } from "../../models/types";
import { keyboard, requestStore, settingsStore } from "../../stores";
import { connectStores } from "../../stores/store";
import { SettingsTabs } from "./SettingsTabs";

/** Saves every change at once; the back end's event carries it to the other windows. */
export function saveSettings(partial: Partial<Settings>): Promise<void> {
  return requestStore.doPushRequest("Save settings", () => settingsStore.updateSettings(partial)).catch((err) => requestStore.addError("Save settings", err));
}

function SettingsView(props: Settings) {
  useEffect(() => {
    keyboard.disabled = true;
  }, []);
  return (
    <div className="settings-app" data-view="settings">
      <SettingsTabs {...props} updateFn={saveSettings} />
    </div>
  );
}

/** The settings window: its content follows the settings store, so changes made elsewhere show at once. */
export const SettingsApp = connectStores(settingsStore)(SettingsView);
