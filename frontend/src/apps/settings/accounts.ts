import { AccountOptions, AccountSettings, ConnectionSettings, FolderSettings, type Address } from "../../models/types";

// The account list operations of the settings content and the small rules the
// account views share. Each list operation returns a new list; the caller
// saves it.

export function deleteAccount(accounts: readonly AccountSettings[], index: number): AccountSettings[] {
  return accounts.filter((_, i) => i !== index);
}

export function updateAccount(accounts: readonly AccountSettings[], index: number, record: AccountSettings): AccountSettings[] {
  if (index < 0 || index >= accounts.length) throw new Error("nope");
  return accounts.map((a, i) => (i === index ? record : a));
}

export function addAccount(accounts: readonly AccountSettings[], record: AccountSettings): AccountSettings[] {
  return [...accounts, record];
}

/** The first account cannot move up, the last cannot move down: the order then stays. */
export function moveAccount(accounts: readonly AccountSettings[], index: number, delta: number): AccountSettings[] {
  const to = index + delta;
  if (index < 0 || index >= accounts.length || to < 0 || to >= accounts.length) return [...accounts];
  const out = [...accounts];
  const [moved] = out.splice(index, 1);
  out.splice(to, 0, moved);
  return out;
}

const hasSecret = (c: ConnectionSettings | undefined) => Boolean(c && (c.password || c.oauthRefreshToken));

/** Both servers need a password or a refresh token (or the back end's handle of one). */
export function credentialsComplete(account: AccountSettings): boolean {
  return hasSecret(account.imapSettings) && hasSecret(account.smtpSettings);
}

export function emptyConnection(): ConnectionSettings {
  return ConnectionSettings.createFrom({});
}

export function emptyAccount(): AccountSettings {
  return AccountSettings.createFrom({});
}

export function emptyFolders(): FolderSettings {
  return FolderSettings.createFrom({});
}

export function emptyOptions(): AccountOptions {
  return AccountOptions.createFrom({});
}

export function emptyAddress(): Address {
  return { name: "", email: "" };
}

/**
 * A settings number field: whole numbers from 0, an empty field standing for
 * 0 (the back end puts its default back where 0 means "unset"). Anything else
 * is not a value to save.
 */
export function parseWholeNumber(text: string): number | null {
  const t = text.trim();
  if (t === "") return 0;
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

/** A number field of the account form: its text read as an integer when not empty. */
export function parseFormNumber(text: string, previous: number): number {
  if (text.trim() === "") return previous;
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? previous : n;
}
