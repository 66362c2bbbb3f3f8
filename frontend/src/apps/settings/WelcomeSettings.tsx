import { Component } from "react";
import { cloneDeep } from "lodash-es";
import type { Settings } from "../../models/types";
import { keyboard, requestStore, settingsStore } from "../../stores";
import { trackEvent } from "../../util/analytics";
import { SettingsTabs } from "./SettingsTabs";

interface State {
  settings: Settings;
  /** Usage events held until the record (and its analytics choice) is saved. */
  events: string[];
  saving: boolean;
}

/**
 * The main window's first screen while no account exists. Changes collect
 * here and are saved together by "Start using Morvane"; the settings event
 * then brings the accounts and the main window shows the board.
 */
export class WelcomeSettings extends Component<object, State> {
  state: State = { settings: cloneDeep(settingsStore.props), events: [], saving: false };

  componentDidMount(): void {
    keyboard.disabled = true;
  }

  private update = (partial: Partial<Settings>) => this.setState((s) => ({ settings: { ...s.settings, ...partial } }));

  private track = (name: string) => this.setState((s) => ({ events: [...s.events, name] }));

  private start = async () => {
    if (this.state.saving) return;
    this.setState({ saving: true });
    const events = [...this.state.events, "CompleteOnboarding"];
    try {
      await requestStore.doPushRequest("Save settings", () => settingsStore.updateSettings(this.state.settings));
    } catch (err) {
      requestStore.addError("Save settings", err);
      this.setState({ saving: false });
      return;
    }
    // trackEvent reads the saved record: nothing is sent when its analytics box is unticked.
    for (const name of events) void trackEvent(name);
  };

  render() {
    return (
      <div className="welcome-settings" data-view="welcome">
        <p className="welcome-text">Welcome to Morvane. Setup one or more accounts below to start managing your emails.</p>
        <SettingsTabs {...this.state.settings} updateFn={this.update} isWelcomeSettings onStart={() => void this.start()} track={this.track} />
      </div>
    );
  }
}
