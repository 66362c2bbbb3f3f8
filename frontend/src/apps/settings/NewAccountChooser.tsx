import { Component } from "react";
import { AccountSettings } from "../../models/types";
import { AccountForm } from "./AccountForm";
import { emptyAccount } from "./accounts";
import { NewAccountForm, OAuthAccountForm, ProviderLogo, type AccountKind } from "./NewAccountForms";

interface Props {
  onAdd: (account: AccountSettings) => void | Promise<void>;
}

interface State {
  accountType: AccountKind | "";
  manuallyConfiguringAccount: boolean;
  newAccountSettings: AccountSettings;
  newAccountName: string;
  newAccountError: string;
  /** The password typed into the failed automatic set-up, kept for the manual form. */
  newAccountPassword: string;
  isLoadingNewAccount: boolean;
}

const initial = (): State => ({
  accountType: "",
  manuallyConfiguringAccount: false,
  newAccountSettings: emptyAccount(),
  newAccountName: "",
  newAccountError: "",
  newAccountPassword: "",
  isLoadingNewAccount: false,
});

const CHOICES: Array<[AccountKind, string]> = [
  ["gmail", "Sign in with Google"],
  ["outlook", " Sign in with Outlook"],
  ["icloud", " Add iCloud account"],
  ["generic", " Add a different account"],
];

/** Picks how a new account is added and shows that kind's form. */
export class NewAccountChooser extends Component<Props, State> {
  state: State = initial();

  private reset = () => this.setState(initial());

  private add = async (account: AccountSettings) => {
    await this.props.onAdd(account);
    this.reset();
  };

  private manual = () => this.setState({ manuallyConfiguringAccount: true, newAccountSettings: emptyAccount(), newAccountError: "" });

  private failed = (settings: AccountSettings | null, message: string, password = "") =>
    this.setState({
      manuallyConfiguringAccount: true,
      newAccountPassword: password,
      newAccountSettings: settings ? AccountSettings.createFrom(settings) : emptyAccount(),
      newAccountError: `Email account setup failed, please update the settings manually below: ${message}`,
    });

  render() {
    const { accountType, manuallyConfiguringAccount, newAccountSettings, newAccountName, newAccountError, newAccountPassword } = this.state;
    if (manuallyConfiguringAccount) {
      return (
        <div className="new-account-chooser account-form-overlay">
          <AccountForm account={{ ...newAccountSettings, name: newAccountName }} isNew error={newAccountError} password={newAccountPassword} onSave={this.add} onCancel={this.reset} />
        </div>
      );
    }
    const handlers = { onAdd: this.add, onCancel: this.reset, onFailed: this.failed };
    switch (accountType) {
      case "gmail":
      case "outlook":
        return (
          <div className="new-account-chooser account-form-overlay">
            <OAuthAccountForm kind={accountType} {...handlers} />
          </div>
        );
      case "icloud":
      case "generic":
        return (
          <div className="new-account-chooser account-form-overlay">
            <NewAccountForm kind={accountType} onManual={this.manual} {...handlers} />
          </div>
        );
      default:
        return (
          <div className="new-account-chooser flex">
            {CHOICES.map(([kind, label]) => (
              <button type="button" key={kind} className="new-account-button" data-kind={kind} onClick={() => this.setState({ accountType: kind })}>
                <ProviderLogo kind={kind} />
                <span>{label}</span>
              </button>
            ))}
          </div>
        );
    }
  }
}
