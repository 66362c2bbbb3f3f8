import { useEffect } from "react";
import { keyboard, systemStore } from "../../stores";
import { connectStores } from "../../stores/store";

function MetaView({ currentVersion }: { currentVersion: string }) {
  useEffect(() => {
    keyboard.disabled = true;
  }, []);
  return (
    <div className="meta-app" data-view="meta">
      <h1>Morvane</h1>
      <p>This is Morvane v{currentVersion}.</p>
    </div>
  );
}

/** The about window. */
export const MetaApp = connectStores([systemStore, ["currentVersion"]])(MetaView);
