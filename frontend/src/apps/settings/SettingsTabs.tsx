import { Component, type ReactNode } from "react";
import { AppService } from "../../bridge/services";
import { ExternalLink } from "../../components/ExternalLink";
import type { AccountSettings, CacheStats, Settings, SystemSettings } from "../../models/types";
import { keyboard, requestStore, systemStore } from "../../stores";
import { connectStores } from "../../stores/store";
import { trackEvent } from "../../util/analytics";
import { PRIVACY_URL } from "../../util/links";
import { AccountItem } from "./AccountItem";
import { addAccount, deleteAccount, moveAccount, updateAccount } from "./accounts";
import { NewAccountChooser } from "./NewAccountChooser";
import { NumberSetting } from "./NumberSetting";
import "../../styles/settings.css";

export type SettingsTab = "accounts" | "appearance" | "system" | "goodies";

export type UpdateFn = (partial: Partial<Settings>) => void | Promise<void>;

export interface SettingsTabsProps extends Settings {
  updateFn: UpdateFn;
  isWelcomeSettings?: boolean;
  /** The welcome screen's start: saves what was collected. */
  onStart?: () => void;
  /** Sends a usage event; the welcome screen holds them until its record is saved. */
  track?: (name: string) => void;
  isDebug?: boolean;
}

interface State {
  tab: SettingsTab;
  showAccountForm: boolean;
  cacheStats: CacheStats | null;
}

const TABS: Array<[SettingsTab, string]> = [
  ["accounts", "Accounts"],
  ["appearance", "Appearance"],
  ["system", "System"],
  ["goodies", "🏆 Goodies"],
];

const THEMES: Array<[string, string]> = [
  ["theme-default", "default (contrast)"],
  ["theme-default-light", "light"],
  ["theme-default-dark", "dark"],
];

const DEFAULT_THEME = { light: "theme-default", dark: "theme-default-dark" } as const;

type SystemFlag = "loadContactIcons" | "shareCrashAnalytics" | "showHelpButton" | "showHiddenAttachments" | "groupSingleSenderThreads" | "groupThreadsBySubject";

/** The settings content: accounts, themes and program-wide options, shared by the settings window and the welcome screen. */
export class SettingsTabsView extends Component<SettingsTabsProps, State> {
  state: State = { tab: "accounts", showAccountForm: false, cacheStats: null };
  private mounted = false;

  componentDidMount(): void {
    this.mounted = true;
    keyboard.disabled = true;
    void requestStore
      .doFetchRequest("Cache stats", () => AppService.GetCacheStats())
      .then((cacheStats) => this.mounted && this.setState({ cacheStats }))
      .catch((err) => requestStore.addError("Cache stats", err));
  }

  componentWillUnmount(): void {
    this.mounted = false;
  }

  private track(name: string): void {
    if (this.props.track) this.props.track(name);
    else void trackEvent(name);
  }

  private setAccounts(accounts: AccountSettings[]) {
    return this.props.updateFn({ accounts });
  }

  private saveSystem(change: Partial<SystemSettings>) {
    return this.props.updateFn({ system: { ...this.props.system, ...change } });
  }

  private flag(key: SystemFlag, label: ReactNode): ReactNode {
    return (
      <label className="check" key={key}>
        <input type="checkbox" name={key} checked={this.props.system[key]} onChange={() => void this.saveSystem({ [key]: !this.props.system[key] })} /> {label}
      </label>
    );
  }

  private privacyBoxes(): ReactNode {
    return (
      <>
        {this.flag("loadContactIcons", "Load contact icons from an avatar service and the senders' site icons.")}
        {this.flag(
          "shareCrashAnalytics",
          <>
            Share crash reports &amp; analytics to help us improve Morvane. <ExternalLink href={PRIVACY_URL}>Privacy policy</ExternalLink>.
          </>,
        )}
      </>
    );
  }

  private renderAccounts(): ReactNode {
    const { accounts, isWelcomeSettings } = this.props;
    const onAdd = async (account: AccountSettings) => {
      await this.setAccounts(addAccount(this.props.accounts, account));
      this.track("AddAccount");
      this.setState({ showAccountForm: false });
    };
    return (
      <div className="settings-accounts">
        {accounts.map((account, i) => (
          <AccountItem
            key={`${i}:${account.name}`}
            account={account}
            onUpdate={(record) => this.setAccounts(updateAccount(this.props.accounts, i, record))}
            onDelete={() => void this.setAccounts(deleteAccount(this.props.accounts, i))}
            onMove={(delta) => void this.setAccounts(moveAccount(this.props.accounts, i, delta))}
          />
        ))}
        {isWelcomeSettings || this.state.showAccountForm ? (
          <NewAccountChooser onAdd={onAdd} />
        ) : (
          <button type="button" onClick={() => this.setState({ showAccountForm: true })}>
            Add new account
          </button>
        )}
      </div>
    );
  }

  private renderThemeRow(mode: "light" | "dark"): ReactNode {
    const theme = this.props.system.theme;
    const current = theme[mode] || DEFAULT_THEME[mode];
    return (
      <div className="theme-row flex" data-mode={mode}>
        {THEMES.map(([value, label]) => (
          <button
            type="button"
            key={value}
            className={`theme-button${value === current ? " active" : ""}`}
            data-theme={value}
            onClick={() => void this.saveSystem({ theme: { ...theme, [mode]: value } })}
          >
            <span className={`theme-preview ${value}`}>
              <span className="theme-preview-sidebar" />
              <span className="theme-preview-main" />
            </span>
            {label}
          </button>
        ))}
      </div>
    );
  }

  private renderAppearance(): ReactNode {
    return (
      <div className="settings-appearance">
        <p>
          Theme to use when the system theme is <b>light</b>
        </p>
        {this.renderThemeRow("light")}
        <p>
          Theme to use when the system theme is <b>dark</b>
        </p>
        {this.renderThemeRow("dark")}
      </div>
    );
  }

  private renderSystem(): ReactNode {
    const { system, isDebug } = this.props;
    const stats = this.state.cacheStats;
    return (
      <div className="settings-system">
        <h3>Privacy</h3>
        {this.privacyBoxes()}
        <h3>Sync</h3>
        <NumberSetting label="Undo timeout (ms)" name="undoMS" value={system.undoMS} onSave={(undoMS) => void this.saveSystem({ undoMS })} />
        <NumberSetting label="Sync interval (ms)" name="syncInterval" value={system.syncInterval} onSave={(syncInterval) => void this.saveSystem({ syncInterval })} />
        <NumberSetting label="Pagination batch size" name="batchSize" value={system.batchSize} onSave={(batchSize) => void this.saveSystem({ batchSize })} />
        <h3>Cache</h3>
        {stats && (
          <div className="cache-stats">
            <div>Database size: {stats.DatabaseSizeFormatted}</div>
            <div>Database path: {stats.DatabaseFilename}</div>
            {isDebug && (
              <div className="cache-debug">
                (debug)
                <div>Page size: {stats.PageSizeFormatted}</div>
                <div>Page count: {stats.PageCount}</div>
                <div>Free pages: {stats.FreelistPages}</div>
                <div>Schema version: {stats.SchemaVersion}</div>
              </div>
            )}
          </div>
        )}
        <button type="button" className="danger" onClick={() => void AppService.ClearCacheAndRestart().catch((err) => requestStore.addError("Clear cache", err))}>
          Clear cache &amp; restart
        </button>
      </div>
    );
  }

  private renderGoodies(): ReactNode {
    return (
      <div className="settings-goodies">
        {this.flag("showHelpButton", "Show help button in sidebar")}
        {this.flag("showHiddenAttachments", "Show hidden attachments (text/html)")}
        {this.flag("groupSingleSenderThreads", "[EXPERIMENT, requires restart] Merge single emails from each sender")}
        {this.flag("groupThreadsBySubject", "[EXPERIMENT, requires restart] Merge threads (per account) with similar subjects")}
      </div>
    );
  }

  renderTab(tab: string): ReactNode {
    switch (tab) {
      case "accounts":
        return this.renderAccounts();
      case "appearance":
        return this.renderAppearance();
      case "system":
        return this.renderSystem();
      case "goodies":
        return this.renderGoodies();
      default:
        throw new Error(`no such tab: ${tab}`);
    }
  }

  render() {
    const { isWelcomeSettings, accounts, onStart } = this.props;
    return (
      <div className="settings-tabs">
        {!isWelcomeSettings && (
          <nav className="settings-menu">
            {TABS.map(([tab, label]) => (
              <a key={tab} className={tab === this.state.tab ? "active" : undefined} data-tab={tab} onClick={() => this.setState({ tab })}>
                {label}
              </a>
            ))}
          </nav>
        )}
        <div className="settings-content">
          {this.renderTab(this.state.tab)}
          {isWelcomeSettings && accounts.length > 0 && (
            <div className="welcome-start">
              <button type="button" className="main submit" onClick={onStart}>
                Start using Morvane <i className="fa fa-arrow-right" />
              </button>
              {this.privacyBoxes()}
            </div>
          )}
        </div>
      </div>
    );
  }
}

/** The settings content, following the debug flag for the cache details. */
export const SettingsTabs = connectStores([systemStore, ["isDebug"]])(SettingsTabsView);
