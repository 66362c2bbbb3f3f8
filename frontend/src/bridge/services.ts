import { bridge } from "./bridge";
import * as types from "../models/types";
import * as emails from "../models/emails";
import { AvatarResp, OAuthResponse, Version, type AutoconfigureOptions, type OpenDebugWindowOptions, type OpenSendWindowOptions } from "../models/others";

// The bound methods the page calls, with the records they return built as
// page models. Every call may reject with a CallError.

const call = <T = unknown>(name: string, ...args: unknown[]) => bridge().call<T>(name, ...args);
const none = async (p: Promise<unknown>): Promise<void> => {
  await p;
};

export const AppService = {
  GetCurrentVersion: () => call<string>("AppService.GetCurrentVersion").then((v) => (typeof v === "string" ? v : "")),
  CheckUpdate: () => call("AppService.CheckUpdate").then((v) => (v == null ? null : Version.createFrom(v))),
  DoUpdate: () => none(call("AppService.DoUpdate")),
  RestartApp: () => none(call("AppService.RestartApp")),
  ClearCacheAndRestart: () => none(call("AppService.ClearCacheAndRestart")),
  GetCacheStats: () => call("AppService.GetCacheStats").then(types.CacheStats.createFrom),
  OpenLink: (url: string) => none(call("AppService.OpenLink", url)),
  OpenSendWindow: (options: OpenSendWindowOptions) => none(call("AppService.OpenSendWindow", options)),
  OpenSettingsWindow: () => none(call("AppService.OpenSettingsWindow")),
  OpenMetaWindow: () => none(call("AppService.OpenMetaWindow")),
  OpenDebugWindow: (options: OpenDebugWindowOptions) => none(call("AppService.OpenDebugWindow", options)),
  TrackAnalytics: (name: string, data: Record<string, unknown>) => none(call("AppService.TrackAnalytics", name, data)),
};

export const SettingsService = {
  GetSettings: () => call("SettingsService.GetSettings").then(types.Settings.createFrom),
  PutSettings: (settings: types.Settings) => none(call("SettingsService.PutSettings", settings)),
};

export const AccountsService = {
  AutoconfigureNewAccount: (email: string, options: AutoconfigureOptions) =>
    call("AccountsService.AutoconfigureNewAccount", email, options).then(types.AccountSettings.createFrom),
  StartOAuthRequest: (provider: string) => call<string>("AccountsService.StartOAuthRequest", provider),
  GetOAuthResponse: (requestId: string) =>
    call("AccountsService.GetOAuthResponse", requestId).then((v) => (v == null ? null : OAuthResponse.createFrom(v))),
  TestAccountSettings: (settings: types.AccountSettings) =>
    call("AccountsService.TestAccountSettings", settings).then(types.AccountSettings.createFrom),
};

const emailList = (v: unknown) => (Array.isArray(v) ? v.map(types.Email.createFrom) : []);

export const EmailsService = {
  GetAccountFolderEmails: (account: string, folder: string, options: emails.PaginateOptions) =>
    call("EmailsService.GetAccountFolderEmails", account, folder, options).then(emails.PaginateResp.createFrom),
  SyncAccountFolderEmails: (account: string, folder: string) =>
    call("EmailsService.SyncAccountFolderEmails", account, folder).then(emails.SyncResp.createFrom),
  SearchAccountFolderEmails: (account: string, folder: string, query: string) =>
    call("EmailsService.SearchAccountFolderEmails", account, folder, query).then(emailList),
  GetAccountFolderNames: (account: string) =>
    call("EmailsService.GetAccountFolderNames", account).then((v) => (Array.isArray(v) ? v.map(String) : [])),
  FindAccountMessageIDs: (account: string, messageIds: string[]) =>
    call("EmailsService.FindAccountMessageIDs", account, messageIds).then(emailList),
  SearchAccountReferences: (account: string, refs: emails.EmailRef[]) =>
    call("EmailsService.SearchAccountReferences", account, refs).then(emailList),
  GetAccountFolderEmailsContentParts: (account: string, folder: string, parts: emails.FetchPartsMap) =>
    call("EmailsService.GetAccountFolderEmailsContentParts", account, folder, parts).then(emails.FetchPartsResp.createFrom),
  GetAccountFolderEmailAndContent: (account: string, folder: string, uid: number) =>
    call("EmailsService.GetAccountFolderEmailAndContent", account, folder, uid).then((v) => {
      const [email, content] = Array.isArray(v) ? v : [];
      return [
        email == null ? null : types.Email.createFrom(email),
        content == null ? null : emails.BodyPartResp.createFrom(content),
      ] as const;
    }),
  DownloadAccountFolderEmailPartData: (account: string, folder: string, uid: number, part: types.BodyPart) =>
    call("EmailsService.DownloadAccountFolderEmailPartData", account, folder, uid, part).then((v) =>
      typeof v === "string" ? v : "",
    ),
  OneClickAccountFolderEmailUnsubscribe: (account: string, folder: string, uid: number) =>
    none(call("EmailsService.OneClickAccountFolderEmailUnsubscribe", account, folder, uid)),
  MoveAccountFolderEmails: (account: string, oldFolder: string, newFolder: string, uids: number[]) =>
    none(call("EmailsService.MoveAccountFolderEmails", account, oldFolder, newFolder, uids)),
  CopyAccountFolderEmails: (account: string, oldFolder: string, newFolder: string, uids: number[]) =>
    none(call("EmailsService.CopyAccountFolderEmails", account, oldFolder, newFolder, uids)),
  DeleteAccountFolderEmails: (account: string, folder: string, uids: number[]) =>
    none(call("EmailsService.DeleteAccountFolderEmails", account, folder, uids)),
  FlagAccountFolderEmails: (account: string, folder: string, uids: number[]) =>
    none(call("EmailsService.FlagAccountFolderEmails", account, folder, uids)),
  UnflagAccountFolderEmails: (account: string, folder: string, uids: number[]) =>
    none(call("EmailsService.UnflagAccountFolderEmails", account, folder, uids)),
  CreateSendAttachments: () =>
    call("EmailsService.CreateSendAttachments").then((v) => (Array.isArray(v) ? v.map(emails.SendAttachment.createFrom) : [])),
  SendEmail: (account: string, options: emails.SendOptions) => none(call("EmailsService.SendEmail", account, options)),
};

export const ContactsService = {
  SearchContacts: (query: string) =>
    call("ContactsService.SearchContacts", query).then((v) => (Array.isArray(v) ? v.map(types.Address.createFrom) : [])),
  GetAvatar: (email: string) => call("ContactsService.GetAvatar", email).then((v) => (v == null ? null : AvatarResp.createFrom(v))),
  ShouldSenderShowImages: (address: types.Address) => call("ContactsService.ShouldSenderShowImages", address).then(Boolean),
  AddAlwaysShowImages: (address: types.Address) => none(call("ContactsService.AddAlwaysShowImages", address)),
};
