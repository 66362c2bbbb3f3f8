import { describe, expect, it } from "vitest";
import samples from "./records.json";
import {
  AccountSettings,
  Address,
  BodyPart,
  CacheStats,
  Email,
  Settings,
  type AccountError,
  type AccountSettingsError,
  type FolderError,
  type InternalError,
} from "./types";
import {
  BodyPartResp,
  EmailRef,
  FetchPartsResp,
  PaginateOptions,
  PaginateResp,
  SendAttachment,
  SyncResp,
  type FetchPartsMap,
  type SendOptions,
} from "./emails";
import {
  AvatarResp,
  OAuthResponse,
  Version,
  type AutoconfigureOptions,
  type OpenDebugWindowOptions,
  type OpenSendWindowOptions,
} from "./others";
import { fields, type Source } from "./read";

// records.json is the back end's sample of every record that crosses the
// bridge, each field filled with a value unlike its default (a C++ test keeps
// it current). A reader must give back exactly the sample: a key it reads
// under another name comes back as its default, a key it adds or drops shows
// as a difference. The records the page only writes are checked by their
// type's key list, which the compiler holds to the type.

type AllKeys<T> = T extends unknown ? keyof T : never;
/** The keys of T: the type checker refuses a list with one missing or extra. */
function keysOf<T>(keys: { [K in AllKeys<T>]-?: true }): string[] {
  return Object.keys(keys).sort();
}

function keysIn(source: Source): string[] {
  return Object.keys(fields(source)).sort();
}

function readsBack(read: (s: Source) => unknown): (sample: Source) => void {
  return (sample) => expect(read(sample)).toStrictEqual(sample);
}

const internalErrorKeys = keysOf<InternalError>({ error: true, isNetwork: true, credentialsRefused: true });

const checks: Record<string, (sample: Source) => void> = {
  Settings: readsBack(Settings.createFrom),
  Email: readsBack(Email.createFrom),
  CacheStats: readsBack(CacheStats.createFrom),
  BodyPartResp: readsBack(BodyPartResp.createFrom),
  FetchPartsResp: readsBack(FetchPartsResp.createFrom),
  PaginateOptions: readsBack(PaginateOptions.createFrom),
  PaginateResp: readsBack(PaginateResp.createFrom),
  SyncResp: readsBack(SyncResp.createFrom),
  EmailRef: readsBack(EmailRef.createFrom),
  AvatarResp: readsBack(AvatarResp.createFrom),
  Version: readsBack(Version.createFrom),
  OAuthResponse: readsBack(OAuthResponse.createFrom),

  InternalError: (s) => expect(keysIn(s)).toEqual(internalErrorKeys),
  AccountError: (s) => expect(keysIn(s)).toEqual(keysOf<AccountError>({ error: true, isNetwork: true, credentialsRefused: true, accountName: true })),
  FolderError: (s) =>
    expect(keysIn(s)).toEqual(keysOf<FolderError>({ error: true, isNetwork: true, credentialsRefused: true, accountName: true, folderName: true })),
  AccountSettingsError: (s) => {
    expect(keysIn(s)).toEqual(keysOf<AccountSettingsError>({ error: true, settings: true }));
    readsBack(AccountSettings.createFrom)(fields(s).settings);
  },
  FetchPartsMap: (s) => {
    const parts: FetchPartsMap = {};
    for (const [uid, part] of Object.entries(fields(s))) parts[uid] = BodyPart.createFrom(part);
    expect(parts).toStrictEqual(s);
  },
  SendOptions: (s) => {
    const f = fields(s);
    expect(keysIn(s)).toEqual(
      keysOf<SendOptions>({ subject: true, text: true, html: true, to: true, cc: true, from: true, attachments: true, replyingTo: true }),
    );
    for (const key of ["to", "cc"]) for (const a of f[key] as Source[]) readsBack(Address.createFrom)(a);
    readsBack(Address.createFrom)(f.from);
    for (const a of f.attachments as Source[]) readsBack(SendAttachment.createFrom)(a);
    readsBack(Email.createFrom)(f.replyingTo);
  },
  AutoconfigureOptions: (s) =>
    expect(keysIn(s)).toEqual(
      keysOf<AutoconfigureOptions>({ domain: true, password: true, oauthProvider: true, oauthRefreshToken: true }),
    ),
  OpenSendWindowOptions: (s) =>
    expect(keysIn(s)).toEqual(keysOf<OpenSendWindowOptions>({ mode: true, accountName: true, folderName: true, uid: true })),
  OpenDebugWindowOptions: (s) =>
    expect(keysIn(s)).toEqual(keysOf<OpenDebugWindowOptions>({ accountName: true, folderName: true, uid: true })),
};

describe("the back end's records", () => {
  it("are each checked here", () => {
    expect(Object.keys(samples).sort()).toEqual(Object.keys(checks).sort());
  });

  it.each(Object.entries(samples as Record<string, Source>))("%s has the page's keys", (name, sample) => {
    checks[name]!(sample);
  });
});
