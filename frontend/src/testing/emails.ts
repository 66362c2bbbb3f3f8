import { Email, type Address } from "../models/types";
import { ColumnStores } from "../stores/columns";
import type { BaseEmailStore } from "../stores/emails";
import { MainEmailStore } from "../stores/mainEmails";
import { RequestStore } from "../stores/request";
import { SettingsStore } from "../stores/settings";
import { AccountSettings } from "../models/types";

export interface EmailFixture {
  account?: string;
  folder?: string;
  uid: number;
  id?: string;
  refs?: string[];
  subject?: string;
  date?: string | null;
  flags?: string[];
  from?: Address[];
}

/** A received message as the back end sends it (Message-IDs without the page's prefix). */
export function email(f: EmailFixture): Email {
  return Email.createFrom({
    accountName: f.account ?? "Work",
    folderName: f.folder ?? "inbox",
    uid: f.uid,
    messageId: f.id ?? "",
    references: f.refs ?? null,
    subject: f.subject ?? "",
    date: f.date === undefined ? "2026-01-01T00:00:00Z" : f.date,
    flags: f.flags ?? ["\\Seen"],
    from: f.from ?? [{ name: "Ada", email: "ada@x.example" }],
  });
}

export interface EmailStoreKit<S extends BaseEmailStore = BaseEmailStore> {
  store: S;
  settings: SettingsStore;
  requests: RequestStore;
  columns: ColumnStores;
}

/**
 * An active e-mail store with its own settings, request and column stores;
 * columns are made for `folders` in that order.
 */
export function makeEmailStore(
  options: { accounts?: string[]; folders?: string[]; bySubject?: boolean; singleSender?: boolean } = {},
): EmailStoreKit<MainEmailStore> {
  const settings = new SettingsStore(window);
  settings.props.accounts = (options.accounts ?? ["Work", "Home"]).map((name) => AccountSettings.createFrom({ name }));
  settings.props.system.groupThreadsBySubject = options.bySubject ?? false;
  settings.props.system.groupSingleSenderThreads = options.singleSender ?? false;
  const requests = new RequestStore();
  const columns = new ColumnStores();
  for (const folder of options.folders ?? []) columns.columnStore(folder);
  const store = new MainEmailStore({ settings, requests, columns });
  return { store, settings, requests, columns };
}
