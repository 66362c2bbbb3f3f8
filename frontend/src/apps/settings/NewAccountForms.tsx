import { Component, type FormEvent, type ReactNode } from "react";
import { AccountsService } from "../../bridge/services";
import { ExternalLink } from "../../components/ExternalLink";
import type { AccountSettings } from "../../models/types";
import { APPLE_APP_PASSWORD_URL, PROVIDERS_HELP_URL } from "../../util/links";

export type AccountKind = "gmail" | "outlook" | "icloud" | "generic";

/** The consumer mail domain each kind hands to automatic set-up. */
export const KIND_DOMAINS: Record<AccountKind, string> = {
  gmail: "gmail.com",
  outlook: "outlook.com",
  icloud: "icloud.com",
  generic: "",
};

export function ProviderLogo({ kind }: { kind: AccountKind }) {
  if (kind === "generic") return <i className="fa fa-envelope provider-logo" />;
  return <img className="provider-logo" src={`/providers/${kind}.png`} alt="" />;
}

const TITLES: Record<AccountKind, string> = {
  gmail: " Sign in with Google",
  outlook: " Add Outlook Account",
  icloud: " Add iCloud Account",
  generic: " Add New Account",
};

function Title({ kind }: { kind: AccountKind }) {
  return (
    <h2>
      <ProviderLogo kind={kind} />
      {TITLES[kind]}
    </h2>
  );
}

export interface NewAccountHandlers {
  onAdd: (account: AccountSettings) => void | Promise<void>;
  onCancel: () => void;
  /** The failed automatic set-up: its settings (when the back end found some), its text and the password typed for it. */
  onFailed: (settings: AccountSettings | null, message: string, password?: string) => void;
}

export function failureSettings(error: unknown): AccountSettings | null {
  const cause = (error as { cause?: { settings?: unknown } })?.cause;
  const settings = cause && typeof cause === "object" ? cause.settings : undefined;
  return settings && typeof settings === "object" ? (settings as AccountSettings) : null;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface CompletionProps {
  settings: AccountSettings | null;
  email: string;
  onAdd: (account: AccountSettings) => void | Promise<void>;
  onCancel: () => void;
}

interface CompletionState {
  newAccountName: string;
  newAccountAddressEmail: string;
  newAccountAddressName: string;
  newAccountError: string;
}

/** The last step of every new-account form: the account's display name and the address to send from. */
export class CompletionStep extends Component<CompletionProps, CompletionState> {
  constructor(props: CompletionProps) {
    super(props);
    this.state = { newAccountName: "", newAccountAddressEmail: props.email, newAccountAddressName: "", newAccountError: "" };
  }

  private onSubmit = (event?: FormEvent) => {
    event?.preventDefault();
    const { settings } = this.props;
    const { newAccountName, newAccountAddressEmail, newAccountAddressName } = this.state;
    if (!settings) {
      this.setState({ newAccountError: "missing settings" });
      return;
    }
    if (newAccountName === "") {
      this.setState({ newAccountError: "Please provide an account display name!" });
      return;
    }
    void this.props.onAdd({ ...settings, name: newAccountName, contacts: [{ name: newAccountAddressName, email: newAccountAddressEmail }] });
  };

  render() {
    const { newAccountName, newAccountAddressEmail, newAccountAddressName, newAccountError } = this.state;
    return (
      <form className="new-account-completion" onSubmit={this.onSubmit}>
        <p>
          Account <span className="green">connected</span>! Customize the new account below:
        </p>
        <label>
          Account display name (eg Work, Personal)
          <input type="text" name="newAccountName" value={newAccountName} onChange={(e) => this.setState({ newAccountName: e.target.value })} />
        </label>
        <label>
          Email address to send from
          <input type="email" name="newAccountAddressEmail" value={newAccountAddressEmail} onChange={(e) => this.setState({ newAccountAddressEmail: e.target.value })} />
        </label>
        <label>
          Name to send from
          <input type="text" name="newAccountAddressName" value={newAccountAddressName} onChange={(e) => this.setState({ newAccountAddressName: e.target.value })} />
        </label>
        {newAccountError !== "" && <p className="red">{newAccountError}</p>}
        <button type="submit" className="submit">
          Complete adding account
        </button>{" "}
        <button type="button" onClick={this.props.onCancel}>
          Cancel
        </button>
      </form>
    );
  }
}

interface NewAccountFormProps extends NewAccountHandlers {
  kind: "generic" | "icloud";
  onManual: () => void;
}

interface NewAccountFormState {
  newAccountUsername: string;
  newAccountPassword: string;
  newAccountSettings: AccountSettings | null;
  newAccountError: ReactNode;
  isLoadingNewAccount: boolean;
}

/** An account set up automatically from an e-mail address and a password. */
export class NewAccountForm extends Component<NewAccountFormProps, NewAccountFormState> {
  state: NewAccountFormState = {
    newAccountUsername: "",
    newAccountPassword: "",
    newAccountSettings: null,
    newAccountError: "",
    isLoadingNewAccount: false,
  };
  private mounted = false;

  componentDidMount(): void {
    this.mounted = true;
  }

  componentWillUnmount(): void {
    this.mounted = false;
  }

  private onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    if (this.state.isLoadingNewAccount) return;
    const { newAccountUsername: email, newAccountPassword: password } = this.state;
    if (email === "" || password === "") {
      this.setState({ newAccountError: "Email or password missing!" });
      return;
    }
    this.setState({ isLoadingNewAccount: true, newAccountError: "" });
    let found: AccountSettings;
    try {
      found = await AccountsService.AutoconfigureNewAccount(email, { password, domain: KIND_DOMAINS[this.props.kind] });
    } catch (err) {
      if (!this.mounted) return;
      this.setState({ isLoadingNewAccount: false });
      this.props.onFailed(failureSettings(err), messageOf(err), password);
      return;
    }
    if (!this.mounted) return;
    if (found.folders.inbox === "") {
      // The servers were found but the log-in failed.
      this.setState({
        isLoadingNewAccount: false,
        newAccountError: (
          <>
            Invalid email or password! You may need to enable IMAP access with your provider. See{" "}
            <ExternalLink href={PROVIDERS_HELP_URL}>our help page for more information</ExternalLink>.
          </>
        ),
      });
      return;
    }
    this.setState({ isLoadingNewAccount: false, newAccountSettings: found });
  };

  render() {
    const { kind } = this.props;
    const { newAccountUsername, newAccountPassword, newAccountSettings, newAccountError, isLoadingNewAccount } = this.state;
    if (newAccountSettings) {
      return (
        <div className="new-account-form">
          <Title kind={kind} />
          <CompletionStep settings={newAccountSettings} email={newAccountUsername} onAdd={this.props.onAdd} onCancel={this.props.onCancel} />
        </div>
      );
    }
    return (
      <form className="new-account-form" onSubmit={this.onSubmit}>
        <Title kind={kind} />
        {kind === "generic" ? (
          <p>
            Automatically setup an account using username and email.{"\u00a0 "}
            <button type="button" onClick={this.props.onManual}>
              Set IMAP/SMTP settings manually
            </button>
          </p>
        ) : (
          <p>
            iCloud accounts must use an <ExternalLink href={APPLE_APP_PASSWORD_URL}>app specific password</ExternalLink> for any non-Apple email access.
          </p>
        )}
        <label>
          Email
          <input type="email" name="email" value={newAccountUsername} onChange={(e) => this.setState({ newAccountUsername: e.target.value })} />
        </label>
        <label>
          Password
          <input type="password" name="password" autoComplete="new-password" value={newAccountPassword} onChange={(e) => this.setState({ newAccountPassword: e.target.value })} />
        </label>
        {newAccountError !== "" && <p className="new-account-error red">{newAccountError}</p>}
        <button type="submit" className="submit" disabled={isLoadingNewAccount}>
          {isLoadingNewAccount && <i className="fa fa-spinner fa-spin" />} Add account
        </button>{" "}
        <button type="button" onClick={this.props.onCancel}>
          Cancel
        </button>
      </form>
    );
  }
}

interface OAuthFormProps extends NewAccountHandlers {
  kind: "gmail" | "outlook";
}

interface OAuthFormState {
  oauthRequestId: string;
  newAccountSettings: AccountSettings | null;
  newAccountAddressEmail: string;
  newAccountError: string;
  isLoadingNewAccount: boolean;
}

export const OAUTH_POLL_MS = 1000;

/** An account signed in through the provider's page in the user's browser. */
export class OAuthAccountForm extends Component<OAuthFormProps, OAuthFormState> {
  state: OAuthFormState = { oauthRequestId: "", newAccountSettings: null, newAccountAddressEmail: "", newAccountError: "", isLoadingNewAccount: false };
  private timer: ReturnType<typeof setInterval> | null = null;
  private polling = false;
  private mounted = false;

  componentDidMount(): void {
    this.mounted = true;
    void this.start();
  }

  componentWillUnmount(): void {
    this.mounted = false;
    this.stop();
  }

  private stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async start(): Promise<void> {
    let id: string;
    try {
      id = await AccountsService.StartOAuthRequest(this.props.kind);
    } catch (err) {
      if (this.mounted) this.fail(err);
      return;
    }
    if (!this.mounted) return;
    this.setState({ oauthRequestId: id });
    this.timer = setInterval(() => void this.poll(id), OAUTH_POLL_MS);
  }

  private async poll(id: string): Promise<void> {
    // One question at a time: a slow answer is not overtaken by the next tick.
    if (this.polling || this.timer === null) return;
    this.polling = true;
    try {
      const response = await AccountsService.GetOAuthResponse(id);
      if (!this.mounted || this.timer === null || response === null) return;
      this.stop();
      await this.configure(response.email, response.refreshToken);
    } catch (err) {
      if (!this.mounted || this.timer === null) return;
      this.stop();
      this.fail(err);
    } finally {
      this.polling = false;
    }
  }

  private async configure(email: string, refreshToken: string): Promise<void> {
    const { kind } = this.props;
    this.setState({ isLoadingNewAccount: true });
    try {
      const found = await AccountsService.AutoconfigureNewAccount(email, { domain: KIND_DOMAINS[kind], oauthRefreshToken: refreshToken, oauthProvider: kind });
      if (!this.mounted) return;
      this.setState({ isLoadingNewAccount: false, newAccountSettings: found, newAccountAddressEmail: email });
    } catch (err) {
      if (this.mounted) this.fail(err);
    }
  }

  private fail(err: unknown): void {
    this.setState({ newAccountError: "Authentication failed!", isLoadingNewAccount: false });
    this.props.onFailed(failureSettings(err), messageOf(err));
  }

  render() {
    const { kind } = this.props;
    const { newAccountSettings, newAccountAddressEmail, newAccountError, isLoadingNewAccount } = this.state;
    return (
      <div className="new-account-form oauth-account-form">
        <Title kind={kind} />
        {newAccountSettings ? (
          <CompletionStep settings={newAccountSettings} email={newAccountAddressEmail} onAdd={this.props.onAdd} onCancel={this.props.onCancel} />
        ) : (
          <>
            {newAccountError !== "" && <p className="red">{newAccountError}</p>}
            <p>
              {isLoadingNewAccount && <i className="fa fa-spinner fa-spin" />} Waiting for confirmation!
            </p>
            <button type="button" onClick={this.props.onCancel}>
              Cancel
            </button>
          </>
        )}
      </div>
    );
  }
}
