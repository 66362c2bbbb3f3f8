import { EmailsService } from "../bridge/services";
import type { EmailRef, Meta } from "../models/emails";
import { FLAG_DELETED, FLAG_FLAGGED, FLAG_SEEN, LISTED_SPECIAL_FOLDERS, type Email } from "../models/types";
import { mergeSingleSenderThreads, summariseThread, type Thread } from "../threading/summary";
import { Threader } from "../threading/threader";
import type { ColumnStores, ThreadMarks } from "./columns";
import type { RequestStore } from "./request";
import type { SettingsStore } from "./settings";
import { Store } from "./store";
import { log } from "../util/log";

/** A loaded message as the e-mail stores keep it. */
export interface StoredEmail extends Email {
  /** The account name, "-" and the Message-ID (or "folder-<folder>-<uid>" when it has none). */
  accountMessageId: string;
  /** Folder name to the message's UID there. */
  folderUids: Record<string, number>;
  /** The references as received; `references` holds them with the account prefix. */
  originalReferences: string[];
}

export type EmailThread = Thread<StoredEmail>;

export interface ProcessOptions {
  forceProcess?: boolean;
}

export interface EmailStoreDeps {
  settings: SettingsStore;
  requests: RequestStore;
  columns: ColumnStores;
}

/** The special folders, in the order the page lists them. */
export const SPECIAL_FOLDER_NAMES = LISTED_SPECIAL_FOLDERS;

/** Folders whose messages are not searched for replies filed elsewhere. */
export const SPECIAL_FOLDERS: ReadonlySet<string> = new Set(SPECIAL_FOLDER_NAMES);

/** Rebuilds run this long after the last change of a burst. */
export const PROCESS_DEBOUNCE_MS = 250;

export function accountFolderKey(account: string, folder: string): string {
  return `${account}-${folder}`;
}

/** A message's key in the page (see StoredEmail.accountMessageId). */
export function accountMessageIdOf(account: string, folder: string, email: Pick<Email, "messageId" | "uid">): string {
  if (email.messageId) return `${account}-${email.messageId}`;
  return `${account}-folder-${folder}-${email.uid}`;
}

/**
 * Where the message is now: the first folder that holds it, with its UID
 * there. The record's own folder and UID are where it was first loaded from,
 * which a move leaves behind.
 */
export function currentLocation(message: StoredEmail): { folder: string; uid: number } {
  for (const folder in message.folderUids) return { folder, uid: message.folderUids[folder] };
  return { folder: message.folderName, uid: message.uid };
}

/** Adds the flag to the message (on) or takes it away; whether that changed its flags. */
function setFlag(stored: StoredEmail, flag: string, on: boolean): boolean {
  if (on === stored.flags.includes(flag)) return false;
  stored.flags = on ? [...stored.flags, flag] : stored.flags.filter((f) => f !== flag);
  return true;
}

/**
 * Folder names come from the server: a folder named "__proto__" is stored as
 * an own key like any other instead of reaching the object's prototype.
 */
function setFolderUid(stored: StoredEmail, folder: string, uid: number): void {
  if (folder === "__proto__") Object.defineProperty(stored.folderUids, folder, { value: uid, enumerable: true, configurable: true, writable: true });
  else stored.folderUids[folder] = uid;
}

/**
 * Every loaded message of every account, held once however many folders it
 * is in, and the threads built from them for the columns.
 */
export class BaseEmailStore extends Store<Record<string, never>> {
  /** True for the store whose threads the columns show. */
  active = false;
  /** accountMessageId to message, in order of first insertion. */
  emails = new Map<string, StoredEmail>();
  /** "<account>-<folder>" to UID to message. */
  accountFolderUidToEmail = new Map<string, Map<number, StoredEmail>>();
  /** Folder name to account name to the last page or sync meta record. */
  meta = new Map<string, Map<string, Meta>>();
  /** Every prefixed Message-ID that some stored message references. */
  referencedMessageIDs = new Set<string>();

  /**
   * Every UID a stored message has per folder. A folder can hold two copies
   * of one Message-ID; `folderUids` names one, and the folder stays on the
   * message until the last of them is removed.
   */
  private uidsByFolder = new WeakMap<StoredEmail, Map<string, number[]>>();

  private prefixedIds = new Map<string, Map<string, string>>();
  /**
   * By message key, the marks a sync reported changed since the last
   * rebuild: the server's word on them is newer than any action's.
   */
  private reportedMarks = new Map<string, Set<keyof ThreadMarks>>();
  /** Counts merges that changed what the store holds: a look-up that only finds loaded messages asks for no rebuild. */
  private merged = 0;
  private pendingOptions: ProcessOptions[] = [];
  private lastProcessCall = 0;
  private processTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(protected readonly deps: EmailStoreDeps) {
    super({});
  }

  reset(): void {
    this.emails = new Map();
    this.accountFolderUidToEmail = new Map();
    this.meta = new Map();
    this.referencedMessageIDs = new Set();
    this.uidsByFolder = new WeakMap();
    this.prefixedIds = new Map();
  }

  /**
   * Forgets every message, count and look-up key of the accounts not named:
   * an account removed from the settings leaves the columns as the change
   * arrives, and no action is offered on its messages any more.
   */
  keepAccounts(names: readonly string[]): void {
    const keep = new Set(names);
    let dropped = false;
    for (const [key, stored] of this.emails) {
      if (keep.has(stored.accountName)) continue;
      this.emails.delete(key);
      dropped = true;
    }
    for (const [key, uids] of this.accountFolderUidToEmail) {
      const first = uids.values().next().value;
      if (first && !keep.has(first.accountName)) this.accountFolderUidToEmail.delete(key);
    }
    for (const [folder, accounts] of this.meta) {
      for (const account of [...accounts.keys()]) {
        if (keep.has(account)) continue;
        accounts.delete(account);
        this.deps.columns.columnMetaStore(folder).dropAccountMeta(account);
        dropped = true;
      }
    }
    for (const [account, ids] of this.prefixedIds) {
      if (keep.has(account)) continue;
      for (const id of ids.values()) this.referencedMessageIDs.delete(id);
      this.prefixedIds.delete(account);
    }
    if (dropped) this.processEmailChanges({ forceProcess: true });
  }

  /** Whether the account is in the settings: what arrives for one removed meanwhile is dropped. */
  hasAccount(account: string): boolean {
    return this.deps.settings.props.accounts.some((a) => a.name === account);
  }

  /** The account names of the settings, in settings order. */
  getAccountKeys(): string[] {
    return this.deps.settings.props.accounts.map((a) => a.name);
  }

  /** The accounts an operation works on: those named, else the current account, else every account. */
  chosenAccounts(accountNames?: readonly string[]): string[] {
    if (accountNames) return [...accountNames];
    const current = this.deps.settings.props.currentAccount;
    return current ? [current] : this.getAccountKeys();
  }

  getAccountFolder(account: string, folder: string): Map<number, StoredEmail> {
    const key = accountFolderKey(account, folder);
    let uids = this.accountFolderUidToEmail.get(key);
    if (!uids) {
      uids = new Map();
      this.accountFolderUidToEmail.set(key, uids);
    }
    return uids;
  }

  getEmailFromAccountFolder(account: string, folder: string, uid: number): StoredEmail | undefined {
    return this.accountFolderUidToEmail.get(accountFolderKey(account, folder))?.get(uid);
  }

  setMetaForAccountFolder(account: string, folder: string, meta: Meta): void {
    let accounts = this.meta.get(folder);
    if (!accounts) {
      accounts = new Map();
      this.meta.set(folder, accounts);
    }
    accounts.set(account, meta);
  }

  /**
   * Merges one folder's messages into the store. A message already held
   * (same key) only gains this folder's UID; its stored record stays. Starts
   * look-ups of referenced messages that are not loaded and, outside the
   * special folders, of replies to messages nothing references; the returned
   * promise settles when those have ended (it never rejects). Does not
   * rebuild: the caller calls processEmailChanges.
   */
  addEmailsToAccountFolder(account: string, folder: string, emails: ReadonlyArray<Email | null>): Promise<void> {
    const received = emails.filter((e): e is Email => e != null);
    log.info(`Adding ${received.length} emails to ${account}/${folder}`);
    const missing = new Set<string>();
    const batchKeys = new Set<string>();
    const uidMap = this.getAccountFolder(account, folder);

    for (const email of received) {
      const key = email.messageId ? this.prefixed(account, email.messageId) : accountMessageIdOf(account, folder, email);
      if (!email.messageId) log.warn("Email with no message ID!", email);
      batchKeys.add(key);
      let stored = this.emails.get(key);
      if (stored) {
        if (stored.folderUids[folder] !== email.uid || uidMap.get(email.uid) !== stored) this.merged++;
        setFolderUid(stored, folder, email.uid);
      } else {
        this.merged++;
        const originalReferences = email.references;
        const references = originalReferences.map((ref) => this.prefixed(account, ref));
        for (let i = 0; i < references.length; i++) {
          this.referencedMessageIDs.add(references[i]);
          if (!this.emails.has(references[i])) missing.add(originalReferences[i]);
        }
        missing.delete(email.messageId);
        stored = { ...email, accountMessageId: key, folderUids: { [folder]: email.uid }, originalReferences, references };
        this.emails.set(key, stored);
      }
      // A UID names one message of a folder: one that held it before (the
      // folder was renumbered) is no longer there under that UID.
      const previous = uidMap.get(email.uid);
      if (previous && previous !== stored) this.dropFolderUid(previous, folder, email.uid);
      this.noteUid(stored, folder, email.uid);
      uidMap.set(email.uid, stored);
    }

    const lookups: Promise<void>[] = [];
    if (missing.size > 0) lookups.push(this.findMessageIDs(account, missing));
    if (!SPECIAL_FOLDERS.has(folder)) {
      const unreferenced = [...batchKeys].filter((k) => !this.referencedMessageIDs.has(k));
      if (unreferenced.length > 0) lookups.push(this.searchReferences(account, unreferenced));
    }
    return Promise.all(lookups).then(() => undefined);
  }

  /**
   * The account-prefixed form of a Message-ID, one string per account and
   * ID: replies repeat their ancestors' IDs, and a shared string keeps both
   * the memory and the threader's hashing to one per ID.
   */
  private prefixed(account: string, messageId: string): string {
    let ids = this.prefixedIds.get(account);
    if (!ids) {
      ids = new Map();
      this.prefixedIds.set(account, ids);
    }
    let key = ids.get(messageId);
    if (key === undefined) {
      key = `${account}-${messageId}`;
      ids.set(messageId, key);
    }
    return key;
  }

  private noteUid(stored: StoredEmail, folder: string, uid: number): void {
    let folders = this.uidsByFolder.get(stored);
    if (!folders) {
      folders = new Map();
      this.uidsByFolder.set(stored, folders);
    }
    const uids = folders.get(folder);
    if (!uids) folders.set(folder, [uid]);
    else if (!uids.includes(uid)) uids.push(uid);
  }

  /** Removes the UIDs from the folder; a message in no folder any more leaves the store. */
  deleteEmailsFromAccountFolder(account: string, folder: string, uids: readonly number[]): void {
    log.info(`Deleting ${uids.length} emails from ${account}/${folder}`);
    const uidMap = this.getAccountFolder(account, folder);
    for (const uid of uids) {
      const stored = uidMap.get(uid);
      if (!stored) {
        log.warn(`Email not found - already deleted?: ${account}/${folder}/${uid}!`);
        continue;
      }
      uidMap.delete(uid);
      this.dropFolderUid(stored, folder, uid);
    }
  }

  /** Takes one UID of a folder from a message: the folder goes when it was the last, the message with its last folder. */
  private dropFolderUid(stored: StoredEmail, folder: string, uid: number): void {
    const folders = this.uidsByFolder.get(stored);
    const left = (folders?.get(folder) ?? []).filter((u) => u !== uid);
    if (left.length > 0) {
      // Another copy of the same Message-ID is still in this folder.
      folders!.set(folder, left);
      setFolderUid(stored, folder, left[left.length - 1]);
      return;
    }
    folders?.delete(folder);
    delete stored.folderUids[folder];
    if (Object.keys(stored.folderUids).length === 0) this.emails.delete(stored.accountMessageId);
  }

  /** Marks the loaded messages of those UIDs read, as a sync reported; UIDs not loaded are skipped. */
  setEmailsReadByUid(account: string, folder: string, uids: readonly number[]): void {
    const keys: string[] = [];
    for (const stored of this.reported(account, folder, uids, "unread")) keys.push(stored.accountMessageId);
    this.setEmailsRead(keys);
  }

  /** The loaded messages of those UIDs, noted as reported changed in that mark. */
  private reported(account: string, folder: string, uids: readonly number[], mark: keyof ThreadMarks): StoredEmail[] {
    const uidMap = this.accountFolderUidToEmail.get(accountFolderKey(account, folder));
    const found: StoredEmail[] = [];
    for (const uid of uids) {
      const stored = uidMap?.get(uid);
      if (!stored) continue;
      found.push(stored);
      const marks = this.reportedMarks.get(stored.accountMessageId);
      if (marks) marks.add(mark);
      else this.reportedMarks.set(stored.accountMessageId, new Set([mark]));
    }
    return found;
  }

  setEmailsRead(keys: readonly string[]): void {
    log.info(`Marking ${keys.length} emails as read`);
    for (const key of keys) {
      const stored = this.emails.get(key);
      if (stored) setFlag(stored, FLAG_SEEN, true);
    }
  }

  /**
   * Marks the loaded messages of those UIDs unread: mail marked unread in
   * another client shows so here too. UIDs not loaded are skipped.
   */
  setEmailsUnreadByUid(account: string, folder: string, uids: readonly number[]): void {
    let changed = 0;
    for (const stored of this.reported(account, folder, uids, "unread")) if (setFlag(stored, FLAG_SEEN, false)) changed++;
    log.info(`Marking ${changed} emails as unread`);
  }

  /** Stars (or unstars) the loaded messages of those UIDs, as a sync reported; UIDs not loaded are skipped. */
  setEmailsFlaggedByUid(account: string, folder: string, uids: readonly number[], flagged: boolean): void {
    let changed = 0;
    for (const stored of this.reported(account, folder, uids, "starred")) if (setFlag(stored, FLAG_FLAGGED, flagged)) changed++;
    log.info(`Marking ${changed} emails as ${flagged ? "starred" : "not starred"}`);
  }

  // ---- changes on the server ------------------------------------------------
  // The stored messages are not moved here: the next sync of both folders
  // reports the change, and the columns follow it then.

  async moveEmails(account: string, uids: readonly number[], oldFolder: string, newFolder: string): Promise<void> {
    if (oldFolder === newFolder) {
      log.info("Not moving emails to the same folder!");
      return;
    }
    await this.deps.requests.doPushRequest(`Moving ${uids.length} emails in ${account}: ${oldFolder} -> ${newFolder}`, () =>
      EmailsService.MoveAccountFolderEmails(account, oldFolder, newFolder, [...uids]),
    );
  }

  async copyEmails(account: string, uids: readonly number[], oldFolder: string, newFolder: string): Promise<void> {
    if (oldFolder === newFolder) {
      log.info("Not copying emails to the same folder!");
      return;
    }
    await this.deps.requests.doPushRequest(`Copying ${uids.length} emails in ${account}: ${oldFolder} -> ${newFolder}`, () =>
      EmailsService.CopyAccountFolderEmails(account, oldFolder, newFolder, [...uids]),
    );
  }

  async starEmails(account: string, folder: string, uids: readonly number[]): Promise<void> {
    await this.deps.requests.doPushRequest(`Starring ${uids.length} emails in ${account}/${folder}`, () =>
      EmailsService.FlagAccountFolderEmails(account, folder, [...uids]),
    );
    this.changeFlag(account, folder, uids, FLAG_FLAGGED, true);
  }

  async unstarEmails(account: string, folder: string, uids: readonly number[]): Promise<void> {
    await this.deps.requests.doPushRequest(`Unstarring ${uids.length} emails in ${account}/${folder}`, () =>
      EmailsService.UnflagAccountFolderEmails(account, folder, [...uids]),
    );
    this.changeFlag(account, folder, uids, FLAG_FLAGGED, false);
  }

  async deleteEmails(account: string, folder: string, uids: readonly number[]): Promise<void> {
    await this.deps.requests.doPushRequest(`Deleting ${uids.length} emails in ${account}/${folder}`, () =>
      EmailsService.DeleteAccountFolderEmails(account, folder, [...uids]),
    );
    this.changeFlag(account, folder, uids, FLAG_DELETED, true);
  }

  private changeFlag(account: string, folder: string, uids: readonly number[], flag: string, on: boolean): void {
    for (const uid of uids) {
      const stored = this.getEmailFromAccountFolder(account, folder, uid);
      if (stored) setFlag(stored, flag, on);
    }
  }

  /** Fetches the messages of referenced Message-IDs that are not loaded, from any folder. */
  async findMessageIDs(account: string, ids: ReadonlySet<string>): Promise<void> {
    const raw = [...ids];
    log.info(`Finding ${raw.length} messageIDs in ${account}`);
    let found: Email[];
    try {
      found = await this.deps.requests.doFetchRequest(`Search ${raw.length} message IDs`, () =>
        EmailsService.FindAccountMessageIDs(account, raw),
      );
    } catch (error) {
      if (this.hasAccount(account)) this.deps.requests.addError("Failed to find messageIDs", error);
      return;
    }
    if (!this.hasAccount(account)) return;
    log.info(`Found ${found.length} emails with messageIDs`);
    await this.handleSearchOrFindEmails(account, found);
  }

  /** Fetches messages, in any folder, that reference the stored messages of these keys. */
  async searchReferences(account: string, keys: readonly string[]): Promise<void> {
    log.info(`Finding ${keys.length} references to messageIDs in ${account}`);
    const refs: EmailRef[] = [];
    for (const key of keys) {
      const stored = this.emails.get(key);
      // Without a Message-ID nothing can reference the message, and a search
      // for an empty reference would match every reply on the server.
      if (stored?.messageId) refs.push({ reference: stored.messageId, sentSince: stored.date });
    }
    if (refs.length === 0) return;
    let found: Email[];
    try {
      found = await this.deps.requests.doFetchRequest(`Search ${refs.length} references`, () =>
        EmailsService.SearchAccountReferences(account, refs),
      );
    } catch (error) {
      if (this.hasAccount(account)) this.deps.requests.addError("Failed to find references", error);
      return;
    }
    if (!this.hasAccount(account)) return;
    log.info(`Found ${found.length} emails with reference to messageIDs`);
    await this.handleSearchOrFindEmails(account, found);
  }

  /**
   * Merges found messages into their folders, then rebuilds once when that
   * changed anything. A look-up started by one page often finds what another
   * page has loaded meanwhile (the parents of inbox replies arrive with the
   * sent folder's page); asking for a rebuild then would only push the
   * load's one rebuild later.
   */
  async handleSearchOrFindEmails(account: string, found: readonly Email[]): Promise<void> {
    if (found.length === 0) return;
    const byFolder = new Map<string, Email[]>();
    for (const email of found) {
      const group = byFolder.get(email.folderName);
      if (group) group.push(email);
      else byFolder.set(email.folderName, [email]);
    }
    const before = this.merged;
    const lookups = [...byFolder].map(([folder, group]) => this.addEmailsToAccountFolder(account, folder, group));
    if (this.merged !== before) this.processEmailChanges();
    await Promise.all(lookups);
  }

  /**
   * Asks for a rebuild of every thread. Calls are collected and the rebuild
   * runs once, PROCESS_DEBOUNCE_MS after the last call of a burst, forced
   * when any collected call asked for it.
   */
  processEmailChanges(options: ProcessOptions = {}): void {
    this.pendingOptions.push(options);
    this.lastProcessCall = Date.now();
    if (this.processTimer === null) this.processTimer = setTimeout(this.processTimerFired, PROCESS_DEBOUNCE_MS);
  }

  private readonly processTimerFired = (): void => {
    const since = Date.now() - this.lastProcessCall;
    if (since > 0 && since < PROCESS_DEBOUNCE_MS) {
      this.processTimer = setTimeout(this.processTimerFired, PROCESS_DEBOUNCE_MS - since);
      return;
    }
    this.runCollected();
  };

  /** Runs a rebuild that waits for its burst's end now, with every call collected so far. */
  flushEmailChanges(): void {
    if (this.processTimer === null) return;
    clearTimeout(this.processTimer);
    this.runCollected();
  }

  private runCollected(): void {
    this.processTimer = null;
    const collected = this.pendingOptions;
    this.pendingOptions = [];
    this._processEmailChanges({ forceProcess: collected.some((o) => o.forceProcess) });
  }

  /** Rebuilds every thread from all stored messages and hands them to the columns. */
  _processEmailChanges(options: ProcessOptions = {}): void {
    if (!this.active) return;
    const forceProcess = options.forceProcess ?? false;
    log.info(`(re)Processing ${this.emails.size} emails (forceProcess=${forceProcess})`);
    const start = performance.now();
    const byFolder = this.buildFolderThreads();
    const processed = performance.now();
    this.handOver(byFolder, forceProcess);
    const rendered = performance.now();
    log.info(
      `${this.emails.size} Emails processed in ${(processed - start).toFixed(2)}ms and rendered in ${(rendered - processed).toFixed(2)}ms`,
    );
  }

  /** Folder name to the threads that have a message there. */
  buildFolderThreads(): Map<string, EmailThread[]> {
    const system = this.deps.settings.props.system;
    const threader = new Threader<StoredEmail>();
    const root = threader.thread(this.emails.values());
    if (system.groupThreadsBySubject) threader.groupBySubject(root);

    const byFolder = new Map<string, EmailThread[]>();
    for (const child of root.children) {
      const messages = child.flattenChildren();
      if (child.message !== undefined) messages.push(child.message);
      if (messages.length === 0) continue;
      const thread = summariseThread(messages);
      for (const folder of thread.allFolderNames) {
        const list = byFolder.get(folder);
        if (list) list.push(thread);
        else byFolder.set(folder, [thread]);
      }
    }
    if (system.groupSingleSenderThreads) {
      for (const [folder, threads] of byFolder) byFolder.set(folder, mergeSingleSenderThreads(threads));
    }
    return byFolder;
  }

  /**
   * Hands each column its threads and the folder's counts. The stores update
   * their views synchronously within this one task, which React renders as
   * one batch.
   */
  private handOver(byFolder: Map<string, EmailThread[]>, forceProcess: boolean): void {
    const columns = this.deps.columns;
    const reported = this.reportedMarks;
    this.reportedMarks = new Map();
    for (const folder of columns.columnFolderNames()) {
      let threads = byFolder.get(folder) ?? [];
      if (folder === "trash") threads = threads.map((t) => summariseThread(t.filter((m) => Object.hasOwn(m.folderUids, "trash"))));
      columns.columnStore(folder).setThreads(threads, { forceProcess, reported });
      const metaStore = columns.columnMetaStore(folder);
      for (const [account, meta] of this.meta.get(folder) ?? []) metaStore.setAccountMeta(account, meta.count);
    }
  }
}
