import { Component, type FormEvent } from "react";
import Select from "react-select";
import AsyncCreatableSelect from "react-select/async-creatable";
import { bridge } from "../../bridge/bridge";
import { ContactsService, EmailsService } from "../../bridge/services";
import { RichTextEditor } from "../../components/RichTextEditor";
import type { SendAttachment } from "../../models/emails";
import type { AccountSettings } from "../../models/types";
import { keyboard, settingsStore } from "../../stores";
import { connectStores } from "../../stores/store";
import { trackEvent } from "../../util/analytics";
import {
  composeRecipients,
  composeSubject,
  initialSender,
  mayHaveBeenSent,
  recipientChoice,
  sanitizeEditorHTML,
  keptSender,
  senderChoices,
  sendOptions,
  type ComposeState,
  type RecipientChoice,
  type SenderChoice,
} from "./compose";
import type { SendAppProps } from "./prepare";
import "../../styles/send.css";

export const CLOSE_AFTER_SENT_MS = 1000;

/**
 * Quoted mail is outside input: its remote images must not load (and tell the
 * sender the mail was read) while the user writes. They stay in the HTML sent.
 */
export function blockRemoteImages(doc: Document): void {
  if (doc.head.querySelector('meta[data-compose-csp]')) return;
  const meta = doc.createElement("meta");
  meta.httpEquiv = "Content-Security-Policy";
  meta.content = "img-src 'self' data: blob:";
  meta.dataset.composeCsp = "";
  doc.head.prepend(meta);
}

/** A link in the compose window is text being written: a click never navigates or opens a window. */
function swallowLinkClick(event: MouseEvent): void {
  if (event.target instanceof Element && event.target.closest("a")) event.preventDefault();
}

interface Props extends SendAppProps {
  accounts: AccountSettings[];
}

interface State extends ComposeState {
  isSending: boolean;
  isSentOrSaved?: boolean;
  /** Why the last send or attach failed ("" for none): this window has no error list of its own. */
  error?: string;
  /** The last send failed after the message was handed over: it may have been delivered. */
  maybeSent?: boolean;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

const addressKey = (c: RecipientChoice) => `${c.value.email}\u0000${c.value.name}`;
const senderKey = (c: SenderChoice) => `${c.value[0]}\u0000${c.value[1].email}\u0000${c.value[1].name}`;

class SendView extends Component<Props, State> {
  // Set at once, before any re-render: a second click while a send runs does nothing.
  private sending = false;
  private closeTimer: ReturnType<typeof setTimeout> | undefined;
  // One search per text for both recipient fields; a failed one is asked again next time.
  private readonly suggestions = new Map<string, Promise<RecipientChoice[]>>();

  private loadContacts = (text: string): Promise<RecipientChoice[]> => {
    let found = this.suggestions.get(text);
    if (!found) {
      found = ContactsService.SearchContacts(text).then((list) => list.map(recipientChoice));
      found.catch(() => this.suggestions.delete(text));
      this.suggestions.set(text, found);
    }
    return found;
  };

  constructor(props: Props) {
    super(props);
    blockRemoteImages(document);
    const { message, mode, accounts } = props;
    const choices = senderChoices(accounts);
    const state: State = {
      accountContact: initialSender(choices, accounts, message),
      to: [],
      cc: [],
      subject: "",
      html: "",
      text: "",
      attachments: [],
      isSending: false,
    };
    if (message && mode) {
      state.subject = composeSubject(message.subject, mode);
      const { to, cc } = composeRecipients(message, mode, accounts);
      state.to = to.map(recipientChoice);
      state.cc = cc.map(recipientChoice);
    }
    this.state = state;
  }

  componentDidMount(): void {
    keyboard.disabled = true;
    document.addEventListener("click", swallowLinkClick, true);
    document.addEventListener("auxclick", swallowLinkClick, true);
  }

  componentDidUpdate(prev: Props): void {
    if (prev.accounts === this.props.accounts) return;
    const kept = keptSender(senderChoices(this.props.accounts), this.state.accountContact);
    if (kept !== this.state.accountContact) this.setState({ accountContact: kept });
  }

  componentWillUnmount(): void {
    document.removeEventListener("click", swallowLinkClick, true);
    document.removeEventListener("auxclick", swallowLinkClick, true);
    clearTimeout(this.closeTimer);
  }

  private send = async (): Promise<void> => {
    if (this.sending) return;
    this.sending = true;
    this.setState({ isSending: true, error: "" });
    const account = this.state.accountContact?.value[0] ?? "";
    try {
      await EmailsService.SendEmail(account, sendOptions(this.state, this.props.message));
    } catch (err) {
      this.sending = false;
      // Shown in the window's header: nothing more to tell.
      this.setState({ isSending: false, isSentOrSaved: false, error: messageOf(err), maybeSent: mayHaveBeenSent(messageOf(err)) });
      return;
    }
    this.setState({ isSentOrSaved: true });
    void trackEvent("SendEmail");
    this.closeTimer = setTimeout(() => bridge().closeWindow(), CLOSE_AFTER_SENT_MS);
  };

  private attach = async (): Promise<void> => {
    let chosen: SendAttachment[];
    try {
      chosen = await EmailsService.CreateSendAttachments();
    } catch (err) {
      this.setState({ error: messageOf(err) });
      return;
    }
    this.setState((s) => ({ attachments: [...s.attachments, ...chosen], error: "" }));
  };

  private removeAttachment = (index: number) => {
    this.setState((s) => ({ attachments: s.attachments.filter((_, i) => i !== index) }));
  };

  private sendEntry() {
    const { isSentOrSaved, isSending } = this.state;
    if (isSentOrSaved === true) return { state: "sent", icon: "fa fa-check", text: " Sent!" };
    // The entry asks: a click on it is the answer.
    if (isSentOrSaved === false && this.state.maybeSent) {
      return { state: "maybe-sent", icon: "fa fa-exclamation-triangle", text: " Send again?" };
    }
    if (isSentOrSaved === false) return { state: "error", icon: "fa fa-times", text: " Error sending!" };
    if (isSending) return { state: "sending", icon: "fa fa-spinner fa-spin", text: " Sending email" };
    return { state: "ready", icon: "fa fa-paper-plane", text: " Send" };
  }

  render() {
    const { accounts } = this.props;
    const { to, cc, subject, accountContact, attachments, isSending } = this.state;
    const entry = this.sendEntry();
    const senders = senderChoices(accounts).flat();
    return (
      <div className="send-app" data-view="send">
        <div className="send-header">
          <button type="button" className="send-button" data-state={entry.state} onClick={() => void this.send()}>
            <i className={entry.icon} />
            {entry.text}
          </button>
          {!isSending && (
            <button
              type="button"
              className="attach-button"
              onClick={(event) => {
                event.stopPropagation();
                void this.attach();
              }}
            >
              <i className="fa fa-file" /> Attach
            </button>
          )}
          {this.state.error && <p className="send-error red" title={this.state.error}>
              {this.state.maybeSent
                ? "This message may already have been delivered: the connection broke after the server was handed it. Sending it again may deliver it twice."
                : this.state.error}
            </p>}
        </div>
        <form className="send-form" onSubmit={(event: FormEvent) => event.preventDefault()}>
          <label className="send-row" data-field="to">
            <span className="send-label">To:</span>
            <AsyncCreatableSelect<RecipientChoice, true>
              className="send-select"
              classNamePrefix="send-select"
              inputId="send-to"
              isMulti
              defaultOptions
              loadOptions={this.loadContacts}
              getOptionValue={addressKey}
              getNewOptionData={(text) => ({ value: { name: "", email: text }, label: text })}
              value={to}
              onChange={(value) => this.setState({ to: [...value] })}
            />
          </label>
          <label className="send-row" data-field="cc">
            <span className="send-label">CC:</span>
            <AsyncCreatableSelect<RecipientChoice, true>
              className="send-select"
              classNamePrefix="send-select"
              inputId="send-cc"
              isMulti
              defaultOptions
              loadOptions={this.loadContacts}
              getOptionValue={addressKey}
              getNewOptionData={(text) => ({ value: { name: "", email: text }, label: text })}
              value={cc}
              onChange={(value) => this.setState({ cc: [...value] })}
            />
          </label>
          <label className="send-row" data-field="subject">
            <span className="send-label">Subject:</span>
            <input type="text" name="subject" className="send-subject" value={subject} onChange={(e) => this.setState({ subject: e.target.value })} />
          </label>
          <label className="send-row" data-field="from">
            <span className="send-label">From:</span>
            <Select<SenderChoice, false>
              className="send-select"
              classNamePrefix="send-select"
              inputId="send-from"
              options={senders}
              getOptionValue={senderKey}
              value={accountContact}
              onChange={(value) => this.setState({ accountContact: value })}
            />
          </label>
        </form>
        <RichTextEditor
          initialHTML={this.props.messageContent ?? ""}
          sanitize={sanitizeEditorHTML}
          onChange={(html) => this.setState({ html })}
        />
        <div className={`send-attachments${attachments.length === 0 ? " empty" : ""}`}>
          {attachments.map((a: SendAttachment, i) => (
            <button type="button" key={`${a.path}\u0000${i}`} className="send-attachment" title={a.path} onClick={() => this.removeAttachment(i)}>
              <i className="fa fa-file" /> <span className="attachment-name">{a.filename}</span>{" "}
              <span className="attachment-type">{a.contentType}</span>
            </button>
          ))}
        </div>
      </div>
    );
  }
}

/** The compose window: one message (new, reply, reply-all or forward) written and sent once. */
export const SendApp = connectStores([settingsStore, ["accounts"]])(SendView);
