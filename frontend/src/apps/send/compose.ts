import DOMPurify from "dompurify";
import type { SendAttachment, SendOptions } from "../../models/emails";
import type { AccountSettings, Address, Email } from "../../models/types";
import { formatAddress } from "../../util/format";

// The compose window's decisions, kept apart from the view so that each can
// be checked on its own: the sender choices, the subject and the addressees
// of a reply or forward, the quote, and the sanitiser of HTML put into the
// editor.

export type ComposeMode = "reply" | "reply-all" | "forward";

/**
 * Whether a failed send may have been delivered all the same: the back end's
 * words when the connection broke after the whole message was handed to the
 * server. Sending again then sends the same message (its Message-ID and Sent
 * copy), but the recipients may get it twice, so the user is asked first.
 */
export const mayHaveBeenSent = (message: string): boolean => message.includes("it may have been sent");

export interface SenderChoice {
  value: [string, Address];
  label: string;
}

export interface RecipientChoice {
  value: Address;
  label: string;
}

export const recipientChoice = (address: Address): RecipientChoice => ({ value: address, label: formatAddress(address) });

/** Every address of every account in settings order; an account without contacts sends as its SMTP user name. */
export function senderChoices(accounts: AccountSettings[]): SenderChoice[][] {
  return accounts.map((account) => {
    const addresses = account.contacts.length > 0 ? account.contacts : [{ name: "", email: account.smtpSettings.username }];
    return addresses.map((address) => ({ value: [account.name, address], label: formatAddress(address) }));
  });
}

/** The sender a message starts with: the first address of the replied message's account, else of the first account. */
export function initialSender(choices: SenderChoice[][], accounts: AccountSettings[], message?: Email | null): SenderChoice | null {
  const index = message ? accounts.findIndex((a) => a.name === message.accountName) : -1;
  return choices[index > 0 ? index : 0]?.[0] ?? null;
}

const sameSender = (a: SenderChoice, b: SenderChoice) =>
  a.value[0] === b.value[0] && a.value[1].email === b.value[1].email && a.value[1].name === b.value[1].name;

/**
 * The sender once the accounts changed: the chosen one while it is still
 * offered, else the first address of its account (the address just added in
 * place of a user name the server refused as sender), else the first of all.
 */
export function keptSender(choices: SenderChoice[][], chosen: SenderChoice | null): SenderChoice | null {
  if (chosen && choices.some((list) => list.some((c) => sameSender(c, chosen)))) return chosen;
  const ofAccount = chosen ? choices.find((list) => list[0]?.value[0] === chosen.value[0]) : undefined;
  return ofAccount?.[0] ?? choices[0]?.[0] ?? null;
}

// "Re[2]: Plan" and "FWD: x" already carry the prefix; "Reminder: call" does not.
const PREFIXED = { Re: /^re(\[\d+\])?:/i, Fwd: /^fwd(\[\d+\])?:/i };

export function composeSubject(subject: string, mode: ComposeMode): string {
  const prefix = mode === "forward" ? "Fwd" : "Re";
  return PREFIXED[prefix].test(subject) ? subject : `${prefix}: ${subject}`;
}

/** The user's own e-mail addresses, lower case: every account's contacts and user names. */
export function ownAddresses(accounts: AccountSettings[]): Set<string> {
  const own = new Set<string>();
  for (const account of accounts) {
    for (const contact of account.contacts) own.add(contact.email.toLowerCase());
    for (const username of [account.imapSettings.username, account.smtpSettings.username]) {
      if (username.includes("@")) own.add(username.toLowerCase());
    }
  }
  return own;
}

/** Keeps the first address of each e-mail address (compared case-insensitively) not in `skip`, and adds it to `skip`. */
function uniqueAddresses(addresses: Address[], skip: Set<string>): Address[] {
  const out: Address[] = [];
  for (const address of addresses) {
    const key = address.email.toLowerCase();
    if (key === "" || skip.has(key)) continue;
    skip.add(key);
    out.push(address);
  }
  return out;
}

/**
 * To and CC of a reply or forward. A reply goes to the Reply-To addresses;
 * reply-all copies everyone else the message went to, less the user's own
 * addresses and those already in To; a forward goes to nobody.
 */
export function composeRecipients(message: Email, mode: ComposeMode, accounts: AccountSettings[]): { to: Address[]; cc: Address[] } {
  if (mode === "forward") return { to: [], cc: [] };
  const taken = new Set<string>();
  const to = uniqueAddresses(message.replyTo, taken);
  if (mode !== "reply-all") return { to, cc: [] };
  for (const own of ownAddresses(accounts)) taken.add(own);
  return { to, cc: uniqueAddresses([...message.to, ...message.cc], taken) };
}

/** The quoted mail's body: link, meta, style, title and script elements removed, read in an inert document. */
export function cleanQuotedHTML(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const el of doc.body.querySelectorAll("link, meta, style, title, script")) el.remove();
  return doc.body.innerHTML;
}

/**
 * The editor's initial HTML for a reply or forward: an empty paragraph, the
 * "On <date> <sender> wrote:" line and the quote. The line is built as text so
 * that a sender's name holding markup stays text.
 */
export function composeQuote(message: Email, html: string): string {
  const doc = document.implementation.createHTMLDocument("");
  const root = doc.createElement("div");
  const paragraph = () => Object.assign(root.appendChild(doc.createElement("div")), { className: "paragraph" });
  paragraph().appendChild(doc.createElement("br"));
  const sender = message.from[0] ? formatAddress(message.from[0]) : "";
  paragraph().textContent = `On ${message.date ?? ""} ${sender} wrote:`;
  root.appendChild(doc.createElement("blockquote")).innerHTML = cleanQuotedHTML(html);
  return root.innerHTML;
}

/**
 * Cleans HTML put into the editor. Links of any protocol pass (mailto:, tel:,
 * ...) except script and data: ones, which DOMPurify drops even with unknown
 * protocols allowed; data: stays only for images.
 */
export function sanitizeEditorHTML(html: string): DocumentFragment {
  return DOMPurify.sanitize(html, { ALLOW_UNKNOWN_PROTOCOLS: true, RETURN_DOM_FRAGMENT: true }) ?? document.createDocumentFragment();
}

export interface ComposeState {
  accountContact: SenderChoice | null;
  to: RecipientChoice[];
  cc: RecipientChoice[];
  subject: string;
  html: string;
  text: string;
  attachments: SendAttachment[];
}

/** What `SendEmail` receives; replyingTo only for a reply or forward. */
export function sendOptions(state: ComposeState, message?: Email | null): SendOptions {
  const options: SendOptions = {
    subject: state.subject,
    html: state.html,
    text: "",
    from: state.accountContact?.value[1],
    to: state.to.map((c) => c.value),
    cc: state.cc.map((c) => c.value),
    attachments: state.attachments,
  };
  if (message) options.replyingTo = message;
  return options;
}
