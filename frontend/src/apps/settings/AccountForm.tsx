import { Component, type FormEvent, type ReactNode } from "react";
import { AccountsService } from "../../bridge/services";
import { ExternalLink } from "../../components/ExternalLink";
import { AccountSettings, LISTED_SPECIAL_FOLDERS, type AccountOptions, type Address, type ConnectionSettings, type FolderSettings } from "../../models/types";
import { PROVIDERS_ADVANCED_URL } from "../../util/links";
import { emptyAddress, emptyConnection, emptyFolders, emptyOptions, parseFormNumber } from "./accounts";

type Tab = "address" | "mailbox" | "imap" | "smtp";
type Server = "imap" | "smtp";

export interface AccountFormProps {
  account: AccountSettings;
  isNew: boolean;
  /** An error to show when the form opens (the failed automatic set-up). */
  error?: string;
  /** The password typed before the form opened (the failed automatic set-up), for both servers. */
  password?: string;
  /** Receives the record as the back end completed it after a passed test. */
  onSave: (account: AccountSettings) => void | Promise<void>;
  onCancel: () => void;
}

interface State {
  name: string;
  imapSettings: ConnectionSettings;
  smtpSettings: ConnectionSettings;
  folders: FolderSettings;
  settings: AccountOptions;
  contacts: Address[];
  editingTab: Tab;
  error: string;
  isSaving: boolean;
  /** What the user typed into each password field in this form; "" while untouched. */
  typed: Record<Server, string>;
  /** A new account's addresses follow its user name until the user edits them. */
  addressesFollowUser: boolean;
  /** Adding was asked once without an address to send from: the next ask adds it anyway. */
  addressWarned: boolean;
}

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** local@domain without blanks: the back end refuses to send from anything else (a bare user name included). */
export const isMailAddress = (s: string) => /^[^\s<>]+@[^\s<>@.][^\s<>@]*$/.test(s) && !s.endsWith(".");

/** Whether mail can be sent: an address among the contacts, or, without contacts, an SMTP user name that is one (the sender then). */
export const canSend = (contacts: Address[], smtp: ConnectionSettings) =>
  contacts.some((c) => isMailAddress(c.email)) || (contacts.length === 0 && isMailAddress(smtp.username));

/** Said on whichever tab is open when a new account has no address to send from. */
export const NO_ADDRESS_WARNING =
  "Mail cannot be sent from this account without an address to send from: add one under Addresses, or click Add account again to add the account without one.";

/** The address a new account sends from when its user name is one: the SMTP user's, else the IMAP user's. */
function addressesOfUser(imap: ConnectionSettings, smtp: ConnectionSettings): Address[] {
  const user = [smtp.username, imap.username].find(isMailAddress);
  return user ? [{ name: "", email: user }] : [];
}

function settingsOf(error: unknown): AccountSettings | null {
  const cause = (error as { cause?: unknown })?.cause;
  if (cause === null || typeof cause !== "object" || !("settings" in cause)) return null;
  const settings = (cause as { settings: unknown }).settings;
  return settings && typeof settings === "object" ? AccountSettings.createFrom(settings) : null;
}

/**
 * Edits one account and tests it through the back end before its owner saves
 * it. A password field opens empty: the record carries only the back end's
 * handle of the stored secret, which stays as it is until the user types a
 * new password.
 */
export class AccountForm extends Component<AccountFormProps, State> {
  private mounted = false;

  constructor(props: AccountFormProps) {
    super(props);
    const fields = this.fromAccount(props.account);
    const follow = props.isNew && fields.contacts.length === 0;
    this.state = {
      ...fields,
      contacts: follow ? addressesOfUser(fields.imapSettings, fields.smtpSettings) : fields.contacts,
      editingTab: props.isNew ? "imap" : "address",
      error: props.error ?? "",
      isSaving: false,
      typed: { imap: props.password ?? "", smtp: props.password ?? "" },
      addressesFollowUser: follow,
      addressWarned: false,
    };
  }

  componentDidMount(): void {
    this.mounted = true;
  }

  componentWillUnmount(): void {
    this.mounted = false;
  }

  private fromAccount(a: AccountSettings) {
    // Settings saved with both boxes ticked dial with SSL: the form shows that one.
    const connection = (c: ConnectionSettings | undefined) => {
      const copy = { ...(c ?? emptyConnection()) };
      if (copy.ssl) copy.startTls = false;
      return copy;
    };
    return {
      name: a.name,
      imapSettings: connection(a.imapSettings),
      smtpSettings: connection(a.smtpSettings),
      folders: { ...(a.folders ?? emptyFolders()) },
      settings: { ...(a.settings ?? emptyOptions()) },
      contacts: (a.contacts ?? []).map((c) => ({ ...c })),
    };
  }

  /** The record to test: typed passwords replace the handles, untouched ones keep them. */
  record(): AccountSettings {
    const { name, folders, contacts, settings, typed } = this.state;
    const withTyped = (c: ConnectionSettings, server: Server): ConnectionSettings => (typed[server] !== "" ? { ...c, password: typed[server] } : { ...c });
    return {
      name,
      imapSettings: withTyped(this.state.imapSettings ?? emptyConnection(), "imap"),
      smtpSettings: withTyped(this.state.smtpSettings ?? emptyConnection(), "smtp"),
      folders,
      contacts,
      settings,
    };
  }

  private onSubmit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (this.state.isSaving) return;
    if (this.state.name === "") {
      this.setState({ error: "Please input a name for this account." });
      return;
    }
    // Said before the account is added, not at its first send.
    if (this.props.isNew && !this.state.addressWarned && !canSend(this.state.contacts, this.state.smtpSettings)) {
      this.setState({ addressWarned: true });
      return;
    }
    this.setState({ isSaving: true, error: "" });
    let tested: AccountSettings;
    try {
      tested = await AccountsService.TestAccountSettings(this.record());
    } catch (err) {
      if (!this.mounted) return;
      // Nothing is saved on a failed test: the form takes what the back end
      // completed so far, for the user to correct. Passwords typed here stay
      // in their fields and keep replacing the handles.
      const found = settingsOf(err);
      const error = err instanceof Error ? err.message : String(err);
      if (found) this.setState({ ...this.fromAccount(found), error, isSaving: false });
      else this.setState({ error, isSaving: false });
      return;
    }
    try {
      await this.props.onSave(tested);
    } finally {
      if (this.mounted) this.setState({ isSaving: false });
    }
  };

  private setConnection(server: Server, change: Partial<ConnectionSettings>) {
    const key = server === "imap" ? "imapSettings" : "smtpSettings";
    this.setState((s) => {
      const next = { ...s, [key]: { ...s[key], ...change } };
      if (s.addressesFollowUser) next.contacts = addressesOfUser(next.imapSettings, next.smtpSettings);
      return next;
    });
  }

  /** SSL from the first byte or STARTTLS: a port expects one of them, so ticking one unticks the other. */
  private setSecurity(server: Server, on: "ssl" | "startTls" | null) {
    this.setConnection(server, { ssl: on === "ssl", startTls: on === "startTls" });
  }

  private renderUser(server: Server): ReactNode {
    const c = server === "imap" ? this.state.imapSettings : this.state.smtpSettings;
    if (c.oauthProvider) {
      return (
        <p className="oauth-provider">
          This account is connected via OAuth provider: <b>{c.oauthProvider}</b>.
        </p>
      );
    }
    return (
      <>
        <label>
          Username
          <input type="text" name={`${server}-username`} value={c.username} onChange={(e) => this.setConnection(server, { username: e.target.value })} />
        </label>
        <label>
          Password
          <input
            type="password"
            name={`${server}-password`}
            placeholder="enter to change"
            autoComplete="new-password"
            value={this.state.typed[server]}
            onChange={(e) => {
              const text = e.target.value;
              this.setState((s) => ({ typed: { ...s.typed, [server]: text } }));
            }}
          />
        </label>
      </>
    );
  }

  private renderServer(server: Server): ReactNode {
    const c = server === "imap" ? this.state.imapSettings : this.state.smtpSettings;
    return (
      <div className={`account-form-${server}`}>
        {this.renderUser(server)}
        <label>
          Hostname
          <input type="text" name={`${server}-host`} value={c.host} onChange={(e) => this.setConnection(server, { host: e.target.value })} />
        </label>
        <label>
          Port
          <input
            type="number"
            name={`${server}-port`}
            value={c.port}
            onChange={(e) => this.setConnection(server, { port: parseFormNumber(e.target.value, c.port) })}
          />
        </label>
        <label className="check">
          <input type="checkbox" name={`${server}-ssl`} checked={c.ssl} onChange={(e) => this.setSecurity(server, e.target.checked ? "ssl" : null)} /> Use SSL?
        </label>
        <label className="check">
          <input type="checkbox" name={`${server}-starttls`} checked={c.startTls} onChange={(e) => this.setSecurity(server, e.target.checked ? "startTls" : null)} /> Use TLS?
        </label>
      </div>
    );
  }

  private renderAddresses(): ReactNode {
    const { contacts } = this.state;
    const setContacts = (change: (list: Address[]) => Address[]) =>
      this.setState((s) => ({ contacts: change(s.contacts), addressesFollowUser: false, addressWarned: false }));
    const setContact = (i: number, change: Partial<Address>) => setContacts((list) => list.map((c, j) => (j === i ? { ...c, ...change } : c)));
    return (
      <div className="account-form-addresses">
        {contacts.length === 0 && <p>No addresses! Add the address to send from: mail cannot be sent without one.</p>}
        {contacts.map((c, i) => (
          <div className="flex flex-nowrap account-address" key={i}>
            <label>
              Name
              <input type="text" value={c.name} onChange={(e) => setContact(i, { name: e.target.value })} />
            </label>
            <label>
              Email
              <input type="email" value={c.email} onChange={(e) => setContact(i, { email: e.target.value })} />
            </label>
            <button type="button" title="Remove address" onClick={() => setContacts((list) => list.filter((_, j) => j !== i))}>
              <i className="fa fa-times" />
            </button>
          </div>
        ))}
        <button type="button" onClick={() => setContacts((list) => [...list, emptyAddress()])}>
          Add address
        </button>
      </div>
    );
  }

  private renderMailboxes(): ReactNode {
    const { folders, settings } = this.state;
    const setOption = (change: Partial<AccountOptions>) => this.setState((s) => ({ settings: { ...s.settings, ...change } }));
    return (
      <div className="account-form-mailboxes">
        <label>
          Folder prefix
          <input type="text" name="folderPrefix" value={settings.folderPrefix} onChange={(e) => setOption({ folderPrefix: e.target.value })} />
        </label>
        {LISTED_SPECIAL_FOLDERS.map((key) => (
          <label key={key}>
            {capitalise(key)}
            <input
              type="text"
              name={`folder-${key}`}
              value={folders[key]}
              onChange={(e) => {
                const text = e.target.value;
                this.setState((s) => ({ folders: { ...s.folders, [key]: text } }));
              }}
            />
          </label>
        ))}
        <p>
          <span className="red">Advanced</span> (<ExternalLink href={PROVIDERS_ADVANCED_URL}>more info</ExternalLink>):
        </p>
        <label className="check">
          <input type="checkbox" checked={settings.saveSentCopies} onChange={(e) => setOption({ saveSentCopies: e.target.checked })} /> Save copies of sent mail in the
          sent folder?
        </label>
        <label className="check">
          <input type="checkbox" checked={settings.deleteOnTrash} onChange={(e) => setOption({ deleteOnTrash: e.target.checked })} /> Delete emails instead of moving to
          the trash folder?
        </label>
        <label className="check">
          <input type="checkbox" checked={settings.copyFromInbox} onChange={(e) => setOption({ copyFromInbox: e.target.checked })} /> Copy (not move) emails out of the
          inbox?
        </label>
      </div>
    );
  }

  render() {
    const { isNew } = this.props;
    const { name, error, isSaving, editingTab, addressWarned, contacts, smtpSettings } = this.state;
    const tabs: Array<[Tab, string]> = [
      ["address", "Addresses"],
      ...(isNew ? [] : ([["mailbox", "Mailboxes"]] as Array<[Tab, string]>)),
      ["imap", "Incoming (IMAP) server"],
      ["smtp", "Outgoing (SMTP) server"],
    ];
    return (
      <form className="account-form" onSubmit={this.onSubmit}>
        <div className="account-form-top">
          <button type="submit" className="submit" disabled={isSaving}>
            {isSaving && <i className="fa fa-spinner fa-spin" />} {isNew ? "Add account" : "Update"}
          </button>{" "}
          <button type="button" onClick={this.props.onCancel}>
            Cancel
          </button>
          <input type="text" name="name" placeholder="Account name" value={name} onChange={(e) => this.setState({ name: e.target.value })} />
          {error !== "" && <p className="account-form-error red">{error}</p>}
          {addressWarned && !canSend(contacts, smtpSettings) && <p className="account-form-warning red">{NO_ADDRESS_WARNING}</p>}
          <div className="account-form-tabs">
            {tabs.map(([tab, label]) => (
              <button type="button" key={tab} className={tab === editingTab ? "active" : undefined} onClick={() => this.setState({ editingTab: tab })}>
                {label}
              </button>
            ))}
          </div>
        </div>
        {editingTab === "address" && this.renderAddresses()}
        {editingTab === "mailbox" && this.renderMailboxes()}
        {editingTab === "imap" && this.renderServer("imap")}
        {editingTab === "smtp" && this.renderServer("smtp")}
      </form>
    );
  }
}
