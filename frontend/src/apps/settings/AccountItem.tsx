import { Component, useEffect, useState } from "react";
import type { AccountSettings } from "../../models/types";
import { contactsStore, settingsStore } from "../../stores";
import { AccountForm } from "./AccountForm";
import { credentialsComplete } from "./accounts";

export interface AccountItemProps {
  account: AccountSettings;
  onUpdate: (account: AccountSettings) => void | Promise<void>;
  onDelete: () => void;
  onMove: (delta: number) => void;
}

interface State {
  editing: boolean;
  confirmRemove: boolean;
}

/** The contact's avatar when icons are on and one is found, else its initial. */
function Avatar({ name, email }: { name: string; email: string }) {
  const [image, setImage] = useState("");
  useEffect(() => {
    setImage("");
    if (!email || !settingsStore.props.system.loadContactIcons) return;
    let live = true;
    contactsStore
      .getAvatar(email)
      .then((avatar) => {
        // Only an image type goes into the address: the type comes from an outside service.
        if (live && avatar?.data && /^image\/[\w.+-]+$/.test(avatar.contentType)) setImage(`data:${avatar.contentType};base64,${avatar.data}`);
      })
      .catch(() => {
        // No avatar: the initial stays.
      });
    return () => {
      live = false;
    };
  }, [email]);
  if (image) return <img className="account-avatar" src={image} alt="" />;
  const initial = (name || email).trim().charAt(0).toUpperCase();
  return (
    <span className="account-avatar" aria-hidden="true">
      {initial || <i className="fa fa-user" />}
    </span>
  );
}

/** One account of the list: its name and user, the order buttons, editing and removal. */
export class AccountItem extends Component<AccountItemProps, State> {
  state: State = { editing: false, confirmRemove: false };

  private save = async (account: AccountSettings) => {
    await this.props.onUpdate(account);
    this.setState({ editing: false });
  };

  render() {
    const { account, onDelete, onMove } = this.props;
    if (this.state.editing) {
      return (
        <div className="account-item editing account-form-overlay">
          <AccountForm account={account} isNew={false} onSave={this.save} onCancel={() => this.setState({ editing: false })} />
        </div>
      );
    }
    const complete = credentialsComplete(account);
    const contact = account.contacts[0] ?? { name: "", email: "" };
    return (
      <div className="account-item flex flex-nowrap" data-account={account.name}>
        <Avatar name={contact.name} email={contact.email} />
        <div className="account-item-text">
          <b>{account.name}</b>
          <br />
          {complete ? <span className="account-user">{account.imapSettings.username}</span> : <span className="red">Credentials invalid, please remove and re-setup.</span>}
        </div>
        <div className="account-item-actions">
          {complete && (
            <>
              <button type="button" title="Move up" onClick={() => onMove(-1)}>
                <i className="fa fa-arrow-up" />
              </button>{" "}
              <button type="button" title="Move down" onClick={() => onMove(1)}>
                <i className="fa fa-arrow-down" />
              </button>{" "}
              <button type="button" onClick={() => this.setState({ editing: true })}>
                Edit
              </button>{" "}
            </>
          )}
          <button
            type="button"
            className={this.state.confirmRemove ? "danger" : undefined}
            onClick={() => (this.state.confirmRemove ? onDelete() : this.setState({ confirmRemove: true }))}
          >
            {this.state.confirmRemove ? "Confirm remove" : "Remove"}
          </button>
        </div>
      </div>
    );
  }
}
