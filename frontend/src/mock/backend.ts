import { JsonText, type BridgeBackend } from "../bridge/memory";
import { methodById, METHODS, SETTINGS_CHANGED_EVENT } from "../bridge/methods";
import type { CallErrorRecord, CallReply, Environment, EventHandler } from "../bridge/transport";
import {
  copyMessage,
  CUSTOM_FOLDERS,
  folderOf,
  generateAccounts,
  newMessage,
  SPECIAL_FOLDERS,
  type MockAccount,
  type MockAddress,
  type MockFolder,
  type MockMessage,
} from "./mail";

// A back end for page tests: every bound method over generated mail, with
// controllable latency and failures and a log of the calls it received. It
// answers as the real back end does on the wire: JSON with null for lists
// that were never filled, call errors with the same shapes.

type Json = unknown;
type ArgKind = "string" | "number" | "boolean" | "object" | "array" | "any";
type Handler = (...args: never[]) => Json | Promise<Json>;

export interface CallLogEntry {
  method: string;
  args: unknown[];
  at: number;
}

interface Failure {
  error: CallErrorRecord;
  remaining: number;
}

/** The marks of a message that a sync reports changes of. */
interface Marks {
  read: boolean;
  flagged: boolean;
}

const marksOf = (m: MockMessage): Marks => ({ read: m.flags.includes("\\Seen"), flagged: m.flags.includes("\\Flagged") });

/** An error a handler returns: a RuntimeError whose cause is the record when given. */
export class MockCallError extends Error {
  constructor(
    message: string,
    readonly causeRecord?: Record<string, unknown>,
  ) {
    super(message);
  }
}

export interface MockOptions {
  seed?: number;
  accounts?: Array<{ name: string; address: MockAddress }>;
  threadsPerAccount?: number;
  newest?: Date;
  debug?: boolean;
  version?: string;
  /** The settings record as the back end holds it (the defaults when absent). */
  settings?: Record<string, unknown>;
}

export const DEFAULT_ACCOUNTS = [
  { name: "Work", address: { name: "Sam Example", email: "sam@work.example" } },
  { name: "Personal", address: { name: "Sam", email: "sam@home.example" } },
];

export function defaultSystemSettings(): Record<string, unknown> {
  return {
    batchSize: 25,
    syncInterval: 30000,
    undoMS: 10000,
    loadContactIcons: true,
    shareCrashAnalytics: true,
    theme: { dark: "theme-default-dark", light: "theme-default" },
    showHelpButton: true,
    groupThreadsBySubject: false,
    groupSingleSenderThreads: false,
    showHiddenAttachments: false,
  };
}

function connection(host: string, port: number, username: string, handle: string) {
  // The page only ever sees an opaque handle where the secret would be.
  return { username, host, port, password: handle, ssl: true, startTls: false };
}

export function accountSettings(account: MockAccount): Record<string, unknown> {
  const domain = account.address.email.split("@")[1] ?? "example";
  const folders: Record<string, string> = { inbox: "", flagged: "", important: "", sent: "", drafts: "", archive: "", trash: "", junk: "" };
  Object.assign(folders, account.special);
  return {
    name: account.name,
    imapSettings: connection(`imap.${domain}`, 993, account.address.email, `handle:${account.name}:imap`),
    smtpSettings: connection(`smtp.${domain}`, 465, account.address.email, `handle:${account.name}:smtp`),
    settings: { folderPrefix: "", folderSeparator: "/", saveSentCopies: true, deleteOnTrash: false, copyFromInbox: false },
    folders,
    contacts: [account.address],
  };
}

function applyDefaults(settings: Record<string, unknown>): void {
  const system = (settings.system ?? {}) as Record<string, unknown>;
  if (!system.batchSize) system.batchSize = 25;
  if (!system.syncInterval) system.syncInterval = 30000;
  settings.system = system;
}

const SECRET_KEYS = ["password", "oauthRefreshToken"] as const;

/**
 * Puts a handle in place of every secret the page sent in the clear, one per
 * account and server, as the back end does with its credential store; a
 * handle it issued passes through unchanged.
 */
function keepSecrets(account: Record<string, unknown>, secrets: Map<string, string>): void {
  for (const server of ["imap", "smtp"] as const) {
    const conn = account[`${server}Settings`] as Record<string, unknown> | undefined;
    if (!conn) continue;
    for (const key of SECRET_KEYS) {
      const value = conn[key];
      if (typeof value !== "string" || value === "" || value.startsWith("handle:")) continue;
      const handle = `handle:${String(account.name)}:${server}:${key}:${secrets.size + 1}`;
      secrets.set(handle, value);
      conn[key] = handle;
    }
  }
}

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class MockBackend implements BridgeBackend {
  readonly accounts: MockAccount[];
  settings: Record<string, unknown>;
  debug: boolean;
  version: string;
  readonly calls: CallLogEntry[] = [];
  /** Milliseconds every call waits before it is answered, by method name ("*" for all). */
  readonly latency = new Map<string, number>();
  update: Record<string, unknown> | null = null;
  attachmentsToChoose: Array<{ path: string; filename: string; contentType: string }> = [];
  /** The next this many part downloads end as if the user cancelled the save dialog. */
  downloadCancels = 0;
  oauthPollsBeforeResponse = 1;
  /** Makes the shell's environment query fail. */
  environmentFails = false;
  readonly alwaysShowImages = new Set<string>();
  readonly sent: Array<{ account: string; options: Record<string, unknown> }> = [];

  private readonly failures = new Map<string, Failure>();
  private readonly listeners = new Set<EventHandler>();
  /** What each page was told of a folder: UID to its marks. */
  private readonly delivered = new Map<string, Map<number, Marks>>();
  private readonly cursors = new Map<string, number>();
  /** The highest UID each folder reported to the pages. */
  private readonly tops = new Map<string, number>();
  private oauthPolls = 0;
  /** Handle to the secret it stands for. */
  readonly secrets = new Map<string, string>();
  private readonly handlers: Record<string, { kinds: ArgKind[]; run: Handler }>;
  /**
   * Each message's record in its JSON form, by the folder name it was asked
   * under, with the flags it was written with: the mail is ready before a
   * page asks, as a back end's cache would be, so a page of a thousand
   * messages costs the mock no more than joining them. Only flags change in
   * a filed message; a copy or a new message is a new object.
   */
  private readonly records = new WeakMap<MockMessage, Map<string, { flags: string; json: string }>>();

  constructor(options: MockOptions = {}) {
    this.accounts = generateAccounts({
      seed: options.seed ?? 7,
      accounts: options.accounts ?? DEFAULT_ACCOUNTS,
      threadsPerAccount: options.threadsPerAccount ?? 40,
      newest: options.newest ?? new Date("2026-01-15T12:00:00Z"),
    });
    this.debug = options.debug ?? false;
    this.version = options.version ?? "2.260115143610";
    this.settings = options.settings ?? {
      accounts: this.accounts.map(accountSettings),
      sidebarFolders: null,
      signatures: null,
      system: defaultSystemSettings(),
      columnGroups: null,
      currentColumnGroup: "",
      currentAccount: "",
    };
    this.handlers = this.makeHandlers();
    for (const m of METHODS) {
      const handler = this.handlers[m.name];
      if (!handler || handler.kinds.length !== m.args) throw new Error(`mock: ${m.name} does not match the method list`);
    }
    for (const account of this.accounts) {
      for (const folder of account.folders.values()) {
        const name = this.pageName(account, folder.name);
        for (const m of folder.messages.values()) this.emailJson(account, name, m);
      }
    }
  }

  // ---- control ------------------------------------------------------------

  /** Makes the next `times` calls of `method` fail with `error` (every call when times is absent). */
  fail(method: string, error: { message: string; cause?: unknown }, times = Infinity): void {
    this.failures.set(method, { error: { ...error, kind: "RuntimeError" }, remaining: times });
  }

  clearFailures(): void {
    this.failures.clear();
  }

  setLatency(ms: number, method = "*"): void {
    this.latency.set(method, ms);
  }

  callsOf(method: string): CallLogEntry[] {
    return this.calls.filter((c) => c.method === method);
  }

  listenerCount(): number {
    return this.listeners.size;
  }

  broadcast(name: string, data: unknown): void {
    for (const listener of [...this.listeners]) listener(name, clone(data));
  }

  account(name: string): MockAccount | undefined {
    return this.accounts.find((a) => a.name === name);
  }

  // ---- BridgeBackend ------------------------------------------------------

  environment(): Environment {
    if (this.environmentFails) throw new Error("mock: environment query failed");
    return { debug: this.debug };
  }

  connect(handler: EventHandler): () => void {
    this.listeners.add(handler);
    return () => this.listeners.delete(handler);
  }

  async dispatch(id: number, args: unknown[]): Promise<CallReply> {
    const method = methodById(id);
    if (!method) return { error: { message: `unknown method: ${id}`, kind: "TypeError" } };
    this.calls.push({ method: method.name, args: clone(args ?? []), at: Date.now() });
    if (!Array.isArray(args) || args.length !== method.args) {
      const got = Array.isArray(args) ? args.length : 0;
      return { error: { message: `${method.name} expects ${method.args} arguments, got ${got}`, kind: "TypeError" } };
    }
    const { kinds, run } = this.handlers[method.name];
    for (let i = 0; i < kinds.length; i++) {
      const problem = checkKind(kinds[i], args[i]);
      if (problem) return { error: { message: `could not parse argument #${i}: ${problem}`, kind: "TypeError" } };
    }
    const delay = this.latency.get(method.name) ?? this.latency.get("*") ?? 0;
    if (delay > 0) await sleep(delay);
    const failure = this.failures.get(method.name);
    if (failure && failure.remaining > 0) {
      if (--failure.remaining === 0) this.failures.delete(method.name);
      return { error: clone(failure.error) };
    }
    // A list that was never filled arrives as null: the handlers see it empty.
    const values = args.map((a, i) => (kinds[i] === "array" && a === null ? [] : a));
    try {
      // Not copied here: every transport carries the reply as JSON (the
      // server writes it out at once, the in-memory transport round-trips
      // it), so the page never holds the mock's own objects, and a copy of a
      // page of a thousand messages would cost more than its answer.
      const result = await (run as (...a: unknown[]) => unknown)(...values);
      return { result: result === undefined ? null : result };
    } catch (err) {
      if (err instanceof MockCallError) {
        const error: CallErrorRecord = { message: err.message, kind: "RuntimeError" };
        if (err.causeRecord) error.cause = err.causeRecord;
        return { error };
      }
      throw err;
    }
  }

  // ---- mail helpers -------------------------------------------------------

  private requireAccount(name: string): MockAccount {
    const account = this.account(name);
    if (!account) throw new MockCallError(`no account found: ${name}`);
    return account;
  }

  private folderError(account: string, folder: string, message: string): MockCallError {
    return new MockCallError(message, { error: message, isNetwork: false, accountName: account, folderName: folder });
  }

  private requireFolder(account: MockAccount, name: string): MockFolder {
    const folder = folderOf(account, name);
    if (!folder) throw this.folderError(account.name, name, `folder not found: ${name}`);
    return folder;
  }

  /** The name the page knows a server folder by: its alias for a special folder. */
  private pageName(account: MockAccount, server: string): string {
    return Object.keys(account.special).find((alias) => account.special[alias] === server) ?? server;
  }

  private email(account: MockAccount, folderName: string, m: MockMessage): Record<string, unknown> {
    const part = {
      partID: [1],
      partStr: "1",
      type: "text/plain",
      encoding: "quoted-printable",
      size: m.body.length,
      contentID: "",
      description: "",
    };
    const html = m.html === undefined ? null : { ...part, partID: [2], partStr: "2", type: "text/html" };
    const extra = (m.attachments ?? []).map((a) => ({
      partID: a.partStr.split(".").map(Number),
      partStr: a.partStr,
      type: a.type,
      encoding: "base64",
      size: Math.floor((a.data.length * 3) / 4),
      contentID: a.contentID ?? "",
      description: a.description ?? "",
    }));
    return {
      accountName: account.name,
      folderName,
      uid: m.uid,
      flags: m.flags.length > 0 ? [...m.flags] : null,
      size: m.size,
      date: m.date,
      subject: m.subject,
      excerpt: m.body.slice(0, 200),
      from: m.from,
      to: m.to.length > 0 ? m.to : null,
      sender: m.from,
      cc: m.cc,
      bcc: null,
      replyTo: m.replyTo ?? m.from,
      messageId: m.messageId,
      references: m.references,
      parts: [part, ...(html ? [html] : []), ...extra],
      partText: part,
      partHTML: html,
      partDisplay: html ?? part,
      listUnsubscribeURL: m.listUnsubscribeURL,
      listUnsubscribeOneClick: m.listUnsubscribeOneClick,
    };
  }

  /** The message's record as JSON text, written once per folder name and set of flags. */
  private emailJson(account: MockAccount, folderName: string, m: MockMessage): string {
    let byFolder = this.records.get(m);
    if (!byFolder) {
      byFolder = new Map();
      this.records.set(m, byFolder);
    }
    const flags = m.flags.join("\n");
    let record = byFolder.get(folderName);
    if (record?.flags !== flags) {
      record = { flags, json: JSON.stringify(this.email(account, folderName, m)) };
      byFolder.set(folderName, record);
    }
    return record.json;
  }

  private deliveredOf(account: string, folder: string): Map<number, Marks> {
    const key = `${account}\u0000${folder}`;
    let known = this.delivered.get(key);
    if (!known) {
      known = new Map();
      this.delivered.set(key, known);
    }
    return known;
  }

  private paginate(accountName: string, folderName: string, options: Record<string, unknown>) {
    const account = this.requireAccount(accountName);
    const folder = this.requireFolder(account, folderName);
    const key = `${accountName}\u0000${folderName}`;
    const batch = typeof options.batchSize === "number" && options.batchSize > 0 ? options.batchSize : 25;
    const uids = [...folder.messages.keys()].sort((a, b) => b - a);
    let cursor = this.cursors.get(key);
    if (options.reset || cursor === undefined) cursor = Infinity;
    const page = uids.filter((u) => u < cursor!).slice(0, batch);
    if (page.length > 0) this.cursors.set(key, page[page.length - 1]);
    else this.cursors.set(key, cursor);
    const known = this.deliveredOf(accountName, folderName);
    if (page.length > 0) this.tops.set(key, Math.max(this.tops.get(key) ?? 0, page[0]));
    const emails = page.map((uid) => {
      const m = folder.messages.get(uid)!;
      known.set(uid, marksOf(m));
      return this.emailJson(account, folderName, m);
    });
    return jsonObject({ emails: jsonList(emails), meta: { count: uids.length } });
  }

  private sync(accountName: string, folderName: string) {
    const account = this.requireAccount(accountName);
    const folder = this.requireFolder(account, folderName);
    const known = this.deliveredOf(accountName, folderName);
    const key = `${accountName}\u0000${folderName}`;
    // A folder synchronised before its first page starts from its newest UID.
    const highest = this.tops.get(key) ?? Math.max(0, ...folder.messages.keys());
    const emails: string[] = [];
    let top = highest;
    const deletedUids: number[] = [];
    const readUids: number[] = [];
    const unreadUids: number[] = [];
    const flaggedUids: number[] = [];
    const unflaggedUids: number[] = [];
    for (const [uid, was] of [...known]) {
      const m = folder.messages.get(uid);
      if (!m) {
        deletedUids.push(uid);
        known.delete(uid);
        continue;
      }
      const now = marksOf(m);
      if (now.read !== was.read) (now.read ? readUids : unreadUids).push(uid);
      if (now.flagged !== was.flagged) (now.flagged ? flaggedUids : unflaggedUids).push(uid);
      known.set(uid, now);
    }
    for (const uid of [...folder.messages.keys()].sort((a, b) => a - b)) {
      if (uid <= highest) continue;
      const m = folder.messages.get(uid)!;
      known.set(uid, marksOf(m));
      emails.push(this.emailJson(account, folderName, m));
      top = uid;
    }
    this.tops.set(key, top);
    const orNull = <T>(list: T[]) => (list.length > 0 ? list : null);
    return jsonObject({
      emails: jsonList(emails),
      meta: { count: folder.messages.size },
      deletedUids: orNull(deletedUids),
      readUids: orNull(readUids),
      unreadUids: orNull(unreadUids),
      flaggedUids: orNull(flaggedUids),
      unflaggedUids: orNull(unflaggedUids),
    });
  }

  /** The account's messages that match, from every folder, as a list that is never null. */
  private everywhere(account: MockAccount, match: (m: MockMessage) => boolean): JsonText {
    const found: string[] = [];
    for (const folder of account.folders.values()) {
      const name = this.pageName(account, folder.name);
      for (const m of folder.messages.values()) {
        if (match(m)) found.push(this.emailJson(account, name, m));
      }
    }
    return new JsonText(`[${found.join(",")}]`);
  }

  private message(accountName: string, folderName: string, uid: number) {
    const account = this.requireAccount(accountName);
    const folder = this.requireFolder(account, folderName);
    const m = folder.messages.get(uid);
    if (!m) throw this.folderError(accountName, folderName, `message not found: ${uid}`);
    return { account, folder, m };
  }

  private partResp(part: Record<string, unknown>, m: MockMessage) {
    const extra = (m.attachments ?? []).find((a) => a.partStr === part.partStr);
    if (extra) return { ...part, data: extra.data, trusted: false };
    if (m.html !== undefined) return { ...part, data: m.html, trusted: m.htmlTrusted ?? false };
    const html = m.body.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    return { ...part, data: `<p>${html}</p>`, trusted: true };
  }

  private moveOrCopy(accountName: string, from: string, to: string, uids: number[], keep: boolean): void {
    const account = this.requireAccount(accountName);
    const source = this.requireFolder(account, from);
    const target = folderOf(account, to);
    if (!target) throw this.folderError(accountName, from, `folder not found: ${to}`);
    for (const uid of uids) {
      const m = source.messages.get(uid);
      if (!m) continue;
      copyMessage(target, m);
      if (!keep) source.messages.delete(uid);
    }
  }

  private flag(accountName: string, folderName: string, uids: number[], on: boolean): void {
    const account = this.requireAccount(accountName);
    const folder = this.requireFolder(account, folderName);
    const known = this.deliveredOf(accountName, folderName);
    for (const uid of uids) {
      const m = folder.messages.get(uid);
      if (!m) continue;
      m.flags = m.flags.filter((f) => f !== "\\Flagged");
      if (on) m.flags.push("\\Flagged");
      // As the back end's cache: the page's own star is no change to report.
      const was = known.get(uid);
      if (was) known.set(uid, { ...was, flagged: on });
    }
  }

  private contacts(): MockAddress[] {
    const seen = new Map<string, MockAddress>();
    for (const account of this.accounts) {
      for (const folder of account.folders.values()) {
        for (const m of folder.messages.values()) {
          for (const a of [...m.from, ...m.to, ...(m.cc ?? [])]) seen.set(`${a.email}\u0000${a.name}`, a);
        }
      }
    }
    return [...seen.values()];
  }

  // ---- the bound methods --------------------------------------------------

  private makeHandlers(): Record<string, { kinds: ArgKind[]; run: Handler }> {
    const h = <K extends ArgKind[]>(kinds: K, run: (...args: never[]) => Json | Promise<Json>) => ({ kinds, run });
    const nothing = () => null;
    return {
      "AppService.GetEventNames": h([], () => []),
      "AppService.OpenLink": h(["string"], nothing),
      "AppService.GetCacheStats": h([], () => ({
        PageSize: 4096,
        PageCount: 1200,
        DatabaseSize: 4915200,
        DatabaseSizeFormatted: "4.9 MB",
        PageSizeFormatted: "4.1 kB",
        FreelistPages: 3,
        SchemaVersion: "7",
        DatabaseFilename: "/home/sam/.cache/morvane/caches.db",
      })),
      "AppService.ClearCacheAndRestart": h([], nothing),
      "AppService.OpenSendWindow": h(["object"], nothing),
      "AppService.OpenMetaWindow": h([], nothing),
      "AppService.OpenSettingsWindow": h([], nothing),
      "AppService.OpenDebugWindow": h(["object"], nothing),
      "AppService.TrackAnalytics": h(["string", "object"], nothing),
      "AppService.GetCurrentVersion": h([], () => this.version),
      "AppService.CheckUpdate": h([], () => this.update),
      "AppService.DoUpdate": h([], nothing),
      "AppService.RestartApp": h([], nothing),

      "SettingsService.GetSettings": h([], () => this.settings),
      "SettingsService.PutSettings": h(["object"], (settings: Record<string, unknown>) => {
        const record = clone(settings);
        applyDefaults(record);
        for (const account of (record.accounts ?? []) as Record<string, unknown>[]) keepSecrets(account, this.secrets);
        this.settings = record;
        this.broadcast(SETTINGS_CHANGED_EVENT, record);
        return null;
      }),

      "AccountsService.TestAccountSettings": h(["object"], (settings: Record<string, unknown>) => {
        const imap = (settings.imapSettings ?? {}) as Record<string, unknown>;
        if (!imap.host) throw new MockCallError("missing imap host", { error: "missing imap host", settings });
        const folders = { ...((settings.folders ?? {}) as Record<string, unknown>) };
        for (const [alias, server] of Object.entries(SPECIAL_FOLDERS)) if (!folders[alias]) folders[alias] = server;
        const tested = { ...clone(settings), folders };
        keepSecrets(tested, this.secrets);
        return tested;
      }),
      "AccountsService.AutoconfigureNewAccount": h(["string", "object"], (email: string, opts: Record<string, unknown>) => {
        const domain = (opts.domain as string) || email.split("@")[1] || "";
        const login = opts.password !== "wrong";
        const base = accountSettings({
          name: email,
          address: { name: "", email },
          special: login ? { ...SPECIAL_FOLDERS } : {},
          folders: new Map(),
        });
        (base.imapSettings as Record<string, unknown>).host = `imap.${domain}`;
        (base.smtpSettings as Record<string, unknown>).host = `smtp.${domain}`;
        return base;
      }),
      "AccountsService.StartOAuthRequest": h(["string"], (provider: string) => {
        this.oauthPolls = 0;
        return `oauth-${provider}-1`;
      }),
      "AccountsService.GetOAuthResponse": h(["string"], () => {
        if (this.oauthPolls++ < this.oauthPollsBeforeResponse) return null;
        return { email: "new@oauth.example", scope: "mail", accessToken: "access", refreshToken: "handle:oauth" };
      }),

      "EmailsService.GetAccountFolderNames": h(["string"], (account: string) => [...this.requireAccount(account).folders.keys()]),
      "EmailsService.FindAccountMessageIDs": h(["string", "array"], (name: string, ids: string[]) => {
        const wanted = new Set(ids);
        return this.everywhere(this.requireAccount(name), (m) => wanted.has(m.messageId));
      }),
      "EmailsService.SearchAccountReferences": h(["string", "array"], (name: string, refs: unknown[]) => {
        const wanted = new Set(refs.map((r) => (typeof r === "string" ? r : String((r as { reference?: unknown }).reference))));
        return this.everywhere(this.requireAccount(name), (m) => (m.references ?? []).some((r) => wanted.has(r)));
      }),
      "EmailsService.SearchAccountFolderEmails": h(["string", "string", "string"], (name: string, folderName: string, query: string) => {
        const account = this.requireAccount(name);
        const folder = this.requireFolder(account, folderName);
        const q = query.toLowerCase();
        const hits = [...folder.messages.values()]
          .filter((m) => `${m.subject}\n${m.body}\n${m.from.map((a) => `${a.name} ${a.email}`).join(" ")}`.toLowerCase().includes(q))
          .sort((a, b) => b.uid - a.uid)
          .slice(0, 100);
        return new JsonText(`[${hits.map((m) => this.emailJson(account, folderName, m)).join(",")}]`);
      }),
      "EmailsService.SyncAccountFolderEmails": h(["string", "string"], (account: string, folder: string) => this.sync(account, folder)),
      "EmailsService.GetAccountFolderEmails": h(["string", "string", "object"], (account: string, folder: string, options: Record<string, unknown>) =>
        this.paginate(account, folder, options),
      ),
      "EmailsService.GetAccountFolderEmailAndContent": h(["string", "string", "number"], (account: string, folder: string, uid: number) => {
        const found = this.message(account, folder, uid);
        const email = this.email(found.account, folder, found.m);
        return [email, this.partResp(email.partDisplay as Record<string, unknown>, found.m)];
      }),
      "EmailsService.GetAccountFolderEmailsContentParts": h(
        ["string", "string", "object"],
        (name: string, folderName: string, parts: Record<string, Record<string, unknown>>) => {
          const account = this.requireAccount(name);
          const folder = this.requireFolder(account, folderName);
          const out: Record<string, unknown> = {};
          for (const [uid, part] of Object.entries(parts)) {
            const m = folder.messages.get(Number(uid));
            if (m) out[uid] = this.partResp(part, m);
          }
          return out;
        },
      ),
      "EmailsService.DownloadAccountFolderEmailPartData": h(
        ["string", "string", "number", "object"],
        (account: string, folder: string, uid: number, part: Record<string, unknown>) => {
          this.message(account, folder, uid);
          if (this.downloadCancels > 0) {
            this.downloadCancels--;
            return "";
          }
          const base = String(part.description || "part").replace(/[/\\]/g, "_");
          return `/home/sam/Downloads/${base}`;
        },
      ),
      "EmailsService.DeleteAccountFolderEmails": h(["string", "string", "array"], (name: string, folderName: string, uids: number[]) => {
        const folder = this.requireFolder(this.requireAccount(name), folderName);
        for (const uid of uids) folder.messages.delete(uid);
        return null;
      }),
      "EmailsService.MoveAccountFolderEmails": h(["string", "string", "string", "array"], (a: string, from: string, to: string, uids: number[]) => {
        this.moveOrCopy(a, from, to, uids, false);
        return null;
      }),
      "EmailsService.CopyAccountFolderEmails": h(["string", "string", "string", "array"], (a: string, from: string, to: string, uids: number[]) => {
        this.moveOrCopy(a, from, to, uids, true);
        return null;
      }),
      "EmailsService.FlagAccountFolderEmails": h(["string", "string", "array"], (a: string, f: string, uids: number[]) => {
        this.flag(a, f, uids, true);
        return null;
      }),
      "EmailsService.UnflagAccountFolderEmails": h(["string", "string", "array"], (a: string, f: string, uids: number[]) => {
        this.flag(a, f, uids, false);
        return null;
      }),
      "EmailsService.OneClickAccountFolderEmailUnsubscribe": h(["string", "string", "number"], (a: string, f: string, uid: number) => {
        const { m } = this.message(a, f, uid);
        if (!m.listUnsubscribeOneClick || !m.listUnsubscribeURL) throw new MockCallError("email does not support one click unsubscribe");
        return null;
      }),
      "EmailsService.SendEmail": h(["string", "object"], (name: string, options: Record<string, unknown>) => {
        const account = this.requireAccount(name);
        const to = (options.to ?? []) as MockAddress[];
        if (to.length === 0) {
          const message = "no recipients";
          throw new MockCallError(message, { error: message, isNetwork: false, accountName: name });
        }
        this.sent.push({ account: name, options: clone(options) });
        newMessage(folderOf(account, "sent")!, {
          flags: ["\\Seen"],
          date: new Date().toISOString(),
          subject: String(options.subject ?? ""),
          body: String(options.html ?? options.text ?? ""),
          from: [(options.from as MockAddress) ?? account.address],
          to,
          cc: (options.cc as MockAddress[]) ?? null,
          messageId: `<sent-${this.sent.length}@mock.example>`,
          references: null,
          size: 1000,
          listUnsubscribeURL: "",
          listUnsubscribeOneClick: false,
        });
        return null;
      }),
      "EmailsService.CreateSendAttachments": h([], () => this.attachmentsToChoose),
      "EmailsService.CloseAccountConnections": h(["string"], (name: string) => {
        this.requireAccount(name);
        return null;
      }),
      "EmailsService.ClearOAuthAccessTokens": h([], nothing),

      "ContactsService.AddAlwaysShowImages": h(["object"], (a: MockAddress) => {
        this.alwaysShowImages.add(`${a.email}\u0000${a.name}`);
        return null;
      }),
      "ContactsService.ShouldSenderShowImages": h(["object"], (a: MockAddress) => this.alwaysShowImages.has(`${a.email}\u0000${a.name}`)),
      "ContactsService.SearchContacts": h(["string"], (query: string) => {
        const q = query.toLowerCase();
        const hits = this.contacts().filter((a) => a.email.toLowerCase().includes(q) || a.name.toLowerCase().includes(q));
        return hits.length > 0 ? hits : null;
      }),
      "ContactsService.GetAvatar": h(["string"], () => null),
    };
  }
}

/** A list of records in JSON form; null when empty, as a list never filled travels. */
function jsonList(records: string[]): JsonText | null {
  return records.length > 0 ? new JsonText(`[${records.join(",")}]`) : null;
}

/** An object whose values are written as JSON, prepared ones as they stand. */
function jsonObject(fields: Record<string, unknown>): JsonText {
  const members = Object.entries(fields).map(([key, value]) => `${JSON.stringify(key)}:${value instanceof JsonText ? value.json : JSON.stringify(value)}`);
  return new JsonText(`{${members.join(",")}}`);
}

function checkKind(kind: ArgKind, value: unknown): string | null {
  const actual = value === null ? "null" : Array.isArray(value) ? "array" : typeof value;
  switch (kind) {
    case "any":
      return null;
    case "object":
      return actual === "object" ? null : `expected object, got ${actual}`;
    case "array":
      // A list that was never filled travels as null.
      return actual === "array" || actual === "null" ? null : `expected array, got ${actual}`;
    default:
      return actual === kind ? null : `expected ${kind}, got ${actual}`;
  }
}

export { CUSTOM_FOLDERS, SPECIAL_FOLDERS };
