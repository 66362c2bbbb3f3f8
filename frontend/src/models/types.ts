import { bool, fields, list, map, nullable, num, optionalText, text, type Source } from "./read";

// The page's copies of the shared records, with the back end's JSON keys.

export const FLAG_SEEN = "\\Seen";
export const FLAG_FLAGGED = "\\Flagged";
export const FLAG_DELETED = "\\Deleted";

export interface Address {
  name: string;
  email: string;
}

export const Address = {
  createFrom(source: Source): Address {
    const f = fields(source);
    return { name: text(f.name), email: text(f.email) };
  },
};

export interface Signature {
  name: string;
  text: string;
  html: string;
}

export const Signature = {
  createFrom(source: Source): Signature {
    const f = fields(source);
    return { name: text(f.name), text: text(f.text), html: text(f.html) };
  },
};

export interface Theme {
  dark: string;
  light: string;
}

export interface SystemSettings {
  batchSize: number;
  syncInterval: number;
  undoMS: number;
  loadContactIcons: boolean;
  shareCrashAnalytics: boolean;
  theme: Theme;
  showHelpButton: boolean;
  groupThreadsBySubject: boolean;
  groupSingleSenderThreads: boolean;
  showHiddenAttachments: boolean;
}

export const SystemSettings = {
  createFrom(source: Source): SystemSettings {
    const f = fields(source);
    const theme = fields(f.theme);
    return {
      batchSize: num(f.batchSize),
      syncInterval: num(f.syncInterval),
      undoMS: num(f.undoMS),
      loadContactIcons: bool(f.loadContactIcons),
      shareCrashAnalytics: bool(f.shareCrashAnalytics),
      theme: { dark: text(theme.dark), light: text(theme.light) },
      showHelpButton: bool(f.showHelpButton),
      groupThreadsBySubject: bool(f.groupThreadsBySubject),
      groupSingleSenderThreads: bool(f.groupSingleSenderThreads),
      showHiddenAttachments: bool(f.showHiddenAttachments),
    };
  },
};

export interface ConnectionSettings {
  username: string;
  host: string;
  port: number;
  password?: string;
  oauthProvider?: string;
  oauthRefreshToken?: string;
  ssl: boolean;
  startTls: boolean;
}

export const ConnectionSettings = {
  createFrom(source: Source): ConnectionSettings {
    const f = fields(source);
    const out: Record<string, unknown> = { username: text(f.username), host: text(f.host), port: num(f.port) };
    optionalText(out, "password", f.password);
    optionalText(out, "oauthProvider", f.oauthProvider);
    optionalText(out, "oauthRefreshToken", f.oauthRefreshToken);
    out.ssl = bool(f.ssl);
    out.startTls = bool(f.startTls);
    return out as unknown as ConnectionSettings;
  },
};

/** The special folders' roles, in the back end's order (its `FolderSettings` keys). */
export const SPECIAL_FOLDER_KEYS = ["inbox", "flagged", "important", "sent", "drafts", "archive", "trash", "junk"] as const;
export type SpecialFolderKey = (typeof SPECIAL_FOLDER_KEYS)[number];

/** The special folders the page lists (the sidebar, the account form), in that order. */
export const LISTED_SPECIAL_FOLDERS = ["inbox", "sent", "drafts", "archive", "junk", "trash"] as const satisfies readonly SpecialFolderKey[];

/** The server folder of each special folder; empty when the account has none. */
export type FolderSettings = Record<SpecialFolderKey, string>;

export const FolderSettings = {
  createFrom(source: Source): FolderSettings {
    const f = fields(source);
    return Object.fromEntries(SPECIAL_FOLDER_KEYS.map((k) => [k, text(f[k])])) as FolderSettings;
  },
};

/** The per-account options record inside `AccountSettings`. */
export interface AccountOptions {
  folderPrefix: string;
  folderSeparator: string;
  saveSentCopies: boolean;
  deleteOnTrash: boolean;
  copyFromInbox: boolean;
}

export const AccountOptions = {
  createFrom(source: Source): AccountOptions {
    const f = fields(source);
    return {
      folderPrefix: text(f.folderPrefix),
      folderSeparator: text(f.folderSeparator),
      saveSentCopies: bool(f.saveSentCopies),
      deleteOnTrash: bool(f.deleteOnTrash),
      copyFromInbox: bool(f.copyFromInbox),
    };
  },
};

export interface AccountSettings {
  name: string;
  imapSettings: ConnectionSettings;
  smtpSettings: ConnectionSettings;
  settings: AccountOptions;
  folders: FolderSettings;
  contacts: Address[];
}

export const AccountSettings = {
  createFrom(source: Source): AccountSettings {
    const f = fields(source);
    return {
      name: text(f.name),
      imapSettings: ConnectionSettings.createFrom(f.imapSettings),
      smtpSettings: ConnectionSettings.createFrom(f.smtpSettings),
      settings: AccountOptions.createFrom(f.settings),
      folders: FolderSettings.createFrom(f.folders),
      contacts: list(f.contacts, Address.createFrom),
    };
  },
};

export interface Settings {
  accounts: AccountSettings[];
  sidebarFolders: string[];
  signatures: Signature[];
  system: SystemSettings;
  columnGroups: Record<string, string[]>;
  currentColumnGroup: string;
  /** null stands for all accounts (the page sets it so). */
  currentAccount: string | null;
}

export const Settings = {
  createFrom(source: Source): Settings {
    const f = fields(source);
    return {
      accounts: list(f.accounts, AccountSettings.createFrom),
      sidebarFolders: list(f.sidebarFolders, text),
      signatures: list(f.signatures, Signature.createFrom),
      system: SystemSettings.createFrom(f.system),
      columnGroups: map(f.columnGroups, (v) => list(v, text)),
      currentColumnGroup: text(f.currentColumnGroup),
      currentAccount: text(f.currentAccount),
    };
  },
};

export interface BodyPart {
  partID: number[];
  partStr: string;
  type: string;
  encoding: string;
  size: number;
  contentID: string;
  description: string;
}

export function bodyPartFields(f: Record<string, unknown>): BodyPart {
  return {
    partID: list(f.partID, num),
    partStr: text(f.partStr),
    type: text(f.type),
    encoding: text(f.encoding),
    size: num(f.size),
    contentID: text(f.contentID),
    description: text(f.description),
  };
}

export const BodyPart = {
  createFrom(source: Source): BodyPart {
    return bodyPartFields(fields(source));
  },
};

export interface Email {
  accountName: string;
  folderName: string;
  uid: number;
  flags: string[];
  size: number;
  /** RFC 3339 text, or null. */
  date: string | null;
  subject: string;
  excerpt: string;
  from: Address[];
  to: Address[];
  sender: Address[];
  cc: Address[];
  bcc: Address[];
  replyTo: Address[];
  messageId: string;
  references: string[];
  parts: BodyPart[];
  partText: BodyPart | null;
  partHTML: BodyPart | null;
  partDisplay: BodyPart | null;
  listUnsubscribeURL: string;
  listUnsubscribeOneClick: boolean;
}

export const Email = {
  createFrom(source: Source): Email {
    const f = fields(source);
    return {
      accountName: text(f.accountName),
      folderName: text(f.folderName),
      uid: num(f.uid),
      flags: list(f.flags, text),
      size: num(f.size),
      date: nullable(f.date, text),
      subject: text(f.subject),
      excerpt: text(f.excerpt),
      from: list(f.from, Address.createFrom),
      to: list(f.to, Address.createFrom),
      sender: list(f.sender, Address.createFrom),
      cc: list(f.cc, Address.createFrom),
      bcc: list(f.bcc, Address.createFrom),
      replyTo: list(f.replyTo, Address.createFrom),
      messageId: text(f.messageId),
      references: list(f.references, text),
      parts: list(f.parts, BodyPart.createFrom),
      partText: nullable(f.partText, BodyPart.createFrom),
      partHTML: nullable(f.partHTML, BodyPart.createFrom),
      partDisplay: nullable(f.partDisplay, BodyPart.createFrom),
      listUnsubscribeURL: text(f.listUnsubscribeURL),
      listUnsubscribeOneClick: bool(f.listUnsubscribeOneClick),
    };
  },
};

export interface CacheStats {
  PageSize: number;
  PageCount: number;
  DatabaseSize: number;
  DatabaseSizeFormatted: string;
  PageSizeFormatted: string;
  FreelistPages: number;
  SchemaVersion: string;
  DatabaseFilename: string;
}

export const CacheStats = {
  createFrom(source: Source): CacheStats {
    const f = fields(source);
    return {
      PageSize: num(f.PageSize),
      PageCount: num(f.PageCount),
      DatabaseSize: num(f.DatabaseSize),
      DatabaseSizeFormatted: text(f.DatabaseSizeFormatted),
      PageSizeFormatted: text(f.PageSizeFormatted),
      FreelistPages: num(f.FreelistPages),
      SchemaVersion: text(f.SchemaVersion),
      DatabaseFilename: text(f.DatabaseFilename),
    };
  },
};

// The error records that arrive as the cause of a failed call.
export interface InternalError {
  error: string;
  isNetwork: boolean;
  /** The server refused the account's credentials. */
  credentialsRefused: boolean;
}

export interface AccountError extends InternalError {
  accountName: string;
}

export interface FolderError extends AccountError {
  folderName: string;
}

export interface AccountSettingsError {
  error: string;
  settings: AccountSettings;
}
