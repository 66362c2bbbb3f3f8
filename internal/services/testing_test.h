// Stand-ins for the five services with the bound methods' signatures (the
// argument and result types the page exchanges), so the dispatcher's table
// tests cover every listed method before the real services exist. Each
// method returns `fail` when it is set, else a small canned value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/emails/content/content.h"
#include "internal/emails/sync/folder.h"
#include "internal/services/dispatcher.h"
#include "internal/types/cachestats.h"
#include "internal/types/email.h"
#include "internal/types/errors.h"
#include "internal/types/settings.h"

namespace services::testing {

using types::JSON;
// Short aliases keep the long signatures below readable: R<T> is a util::Result<T> carrying either
// a value or an error, and S is a util::Status that carries only success or an error.
template <class T>
using R = util::Result<T>;
using S = util::Status;

// Records that the services will define; here only their JSON shapes.
struct WindowOptions {
  std::string Mode, AccountName, FolderName;
  uint32_t UID = 0;
};
// The first argument of Fields_ is a label, and it need not match the C++ name. Here WindowOptions
// is labelled OpenSendWindowOptions.
constexpr auto JSONFields(std::type_identity<WindowOptions>) {
  using namespace types::jsonfield;
  using C = WindowOptions;
  return Fields_("OpenSendWindowOptions", F("mode", &C::Mode), F("accountName", &C::AccountName),
                 F("folderName", &C::FolderName), F("uid", &C::UID));
}
struct AutoconfigureOptions {
  std::string Domain, Password, OAuthProvider, OAuthRefreshToken;
};
constexpr auto JSONFields(std::type_identity<AutoconfigureOptions>) {
  using namespace types::jsonfield;
  using C = AutoconfigureOptions;
  return Fields_("AutoconfigureOptions", F("domain", &C::Domain), F("password", &C::Password),
                 F("oauthProvider", &C::OAuthProvider), F("oauthRefreshToken", &C::OAuthRefreshToken));
}
struct OAuthResponse {
  std::string Email, Scope, AccessToken, RefreshToken;
};
constexpr auto JSONFields(std::type_identity<OAuthResponse>) {
  using namespace types::jsonfield;
  using C = OAuthResponse;
  return Fields_("OAuthResponse", F("email", &C::Email), F("scope", &C::Scope), F("accessToken", &C::AccessToken),
                 F("refreshToken", &C::RefreshToken));
}
// SearchAccountReferences receives a list of these. Each pairs a reference string with an
// imap::DateTime, which the page sends as a timestamp string.
struct EmailRef {
  std::string Reference;
  imap::DateTime SentSince;
};
constexpr auto JSONFields(std::type_identity<EmailRef>) {
  using namespace types::jsonfield;
  return Fields_("EmailRef", F("reference", &EmailRef::Reference), F("sentSince", &EmailRef::SentSince));
}
struct SendOptions {
  std::string Subject, Text;
  // Kept optional so that a missing "to" can be told apart from an empty list. The SendEmail
  // sample in ValidArgs sends one address and omits "text".
  std::optional<std::vector<types::Address>> To;
};
constexpr auto JSONFields(std::type_identity<SendOptions>) {
  using namespace types::jsonfield;
  return Fields_("SendOptions", F("subject", &SendOptions::Subject), F("text", &SendOptions::Text),
                 F("to", &SendOptions::To));
}
struct Attachment {
  std::string Path, Filename, ContentType;
};
constexpr auto JSONFields(std::type_identity<Attachment>) {
  using namespace types::jsonfield;
  // Labelled SendAttachment rather than Attachment. Messages that name the record by label will
  // show that string.
  return Fields_("SendAttachment", F("path", &Attachment::Path), F("filename", &Attachment::Filename),
                 F("contentType", &Attachment::ContentType));
}

// Common failure switch and call counter for the five services. Give and Done are the only places
// that check fail, so methods that skip them never fail.
struct Base {
  util::Error fail;  // what every method returns, when set
  // Counts entries into Give and Done, and failed entries count too. It is also bumped directly by
  // the void methods, which ignore fail. Calls that skip both, such as GetEventNames and
  // GetCurrentVersion, leave it unchanged.
  int calls = 0;
  template <class T>
  R<T> Give(T v) {
    // The counter moves before the failure check. A test that sets fail can therefore still
    // confirm the dispatcher reached the method.
    ++calls;
    // util::Error is tested for truth, so only a set error switches every Give-based method to
    // returning it instead of v.
    if (fail) return util::Fail(fail);
    return v;
  }
  S Done() {
    ++calls;
    if (fail) return util::Fail(fail);
    return {};
  }
};

// Covers each app-level method signature the page calls: some take a Ctx, some do not, and results
// range from void to optional records.
struct AppService : Base {
  // Returns without touching calls or fail, so this binding cannot be made to fail through
  // FailWith.
  std::vector<std::string> GetEventNames() { return {}; }
  S OpenLink(const util::Ctx&, const std::string&) { return Done(); }
  R<types::CacheStats> GetCacheStats(const util::Ctx&) { return Give(types::CacheStats{.PageSize = 4096}); }
  S ClearCacheAndRestart(const util::Ctx&) { return Done(); }
  S OpenSendWindow(const util::Ctx&, WindowOptions) { return Done(); }
  void OpenMetaWindow(const util::Ctx&) { ++calls; }
  void OpenSettingsWindow(const util::Ctx&) { ++calls; }
  // Unlike its siblings this takes no Ctx. Its sample argument in ValidArgs is an empty object.
  void OpenDebugWindow(WindowOptions) { ++calls; }
  S TrackAnalytics(const util::Ctx&, const std::string&, const std::map<std::string, JSON>&) { return Done(); }
  std::string GetCurrentVersion() const { return "2.260115143610"; }
  // The canned result is an empty optional. The dispatcher's encoding of a missing value is
  // exercised here, and in GetAvatar.
  R<std::optional<WindowOptions>> CheckUpdate(const util::Ctx&) { return Give(std::optional<WindowOptions>()); }
  S DoUpdate(const util::Ctx&) { return Done(); }
  S RestartApp(const util::Ctx&) { return Done(); }
};

struct SettingsService : Base {
  types::Settings stored;
  R<types::Settings> GetSettings(const util::Ctx&) { return Give(stored); }
  // Done runs first so that a failing call returns before assignment. A test that sets fail and
  // then calls PutSettings sees the previously stored settings from GetSettings.
  S PutSettings(const util::Ctx&, types::Settings s) {
    if (auto st = Done(); !st) return st;
    stored = std::move(s);
    return {};
  }
};

struct AccountsService : Base {
  types::AccountSettings last;
  // last is recorded before Give, so it holds the decoded argument even when fail is set. The same
  // value is then echoed back as the result.
  R<types::AccountSettings> TestAccountSettings(const util::Ctx&, types::AccountSettings a) {
    last = a;
    return Give(std::move(a));
  }
  AutoconfigureOptions lastOptions;
  R<types::AccountSettings> AutoconfigureNewAccount(const util::Ctx&, const std::string& email,
                                                    AutoconfigureOptions o) {
    lastOptions = o;
    types::AccountSettings a;
    a.Name = email;
    a.IMAPSettings.Password = o.Password;
    a.IMAPSettings.OAuthRefreshToken = o.OAuthRefreshToken;
    return Give(a);
  }
  R<std::string> StartOAuthRequest(const util::Ctx&, const std::string&) { return Give(std::string("req-1")); }
  R<std::optional<OAuthResponse>> GetOAuthResponse(const util::Ctx&, const std::string&) {
    // One filled response, so GetOAuthResponse's success path encodes all four OAuthResponse
    // fields.
    return Give(std::optional<OAuthResponse>(OAuthResponse{"a@example.com", "mail", "at", "rt-secret"}));
  }
};

// A, F and U are local aliases for the account name, folder name and UID-list parameters shared by
// most methods here. This F is local to this struct.
struct EmailsService : Base {
  using A = const types::AccountName&;
  using F = const types::FolderName&;
  using U = const std::vector<imap::UID>&;
  R<std::vector<std::string>> GetAccountFolderNames(const util::Ctx&, A) { return Give(std::vector<std::string>{"INBOX"}); }
  R<std::vector<types::Email>> FindAccountMessageIDs(const util::Ctx&, A, const std::vector<std::string>&) {
    return Give(std::vector<types::Email>{});
  }
  R<std::vector<types::Email>> SearchAccountReferences(const util::Ctx&, A, const std::vector<EmailRef>&) {
    return Give(std::vector<types::Email>{});
  }
  R<std::vector<types::Email>> SearchAccountFolderEmails(const util::Ctx&, A, F, const std::string&) {
    return Give(std::vector<types::Email>{});
  }
  R<emails::SyncResp> SyncAccountFolderEmails(const util::Ctx&, A, F) { return Give(emails::SyncResp{}); }
  R<emails::PaginateResp> GetAccountFolderEmails(const util::Ctx&, A, F, emails::PaginateOptions) {
    return Give(emails::PaginateResp{});
  }
  // Returns a default-constructed pair. The test checks that a two-element result passes through
  // the dispatcher, not any email content.
  R<std::pair<types::Email, emails::BodyPartResp>> GetAccountFolderEmailAndContent(const util::Ctx&, A, F, imap::UID) {
    return Give(std::pair<types::Email, emails::BodyPartResp>{});
  }
  R<emails::FetchPartsResp> GetAccountFolderEmailsContentParts(const util::Ctx&, A, F, const emails::FetchPartsMap&) {
    return Give(emails::FetchPartsResp{});
  }
  R<std::string> DownloadAccountFolderEmailPartData(const util::Ctx&, A, F, imap::UID, const types::BodyPart&) {
    return Give(std::string());
  }
  S DeleteAccountFolderEmails(const util::Ctx&, A, F, U) { return Done(); }
  // The first F is the source folder and the second the destination. The sample sends "inbox" then
  // "archive", in the same order.
  S MoveAccountFolderEmails(const util::Ctx&, A, F, F, U) { return Done(); }
  S CopyAccountFolderEmails(const util::Ctx&, A, F, F, U) { return Done(); }
  S FlagAccountFolderEmails(const util::Ctx&, A, F, U) { return Done(); }
  S UnflagAccountFolderEmails(const util::Ctx&, A, F, U) { return Done(); }
  S OneClickAccountFolderEmailUnsubscribe(const util::Ctx&, A, F, imap::UID) { return Done(); }
  S SendEmail(const util::Ctx&, A, SendOptions) { return Done(); }
  R<std::vector<Attachment>> CreateSendAttachments(const util::Ctx&) { return Give(std::vector<Attachment>{}); }
  // Both void methods ignore fail and only count. FailWith cannot make their dispatch report an
  // error.
  void CloseAccountConnections(A) { ++calls; }
  void ClearOAuthAccessTokens() { ++calls; }
};

struct ContactsService : Base {
  S AddAlwaysShowImages(const util::Ctx&, const types::Address&) { return Done(); }
  R<bool> ShouldSenderShowImages(const util::Ctx&, const types::Address&) { return Give(true); }
  R<std::vector<types::Address>> SearchContacts(const util::Ctx&, const std::string&) {
    // Returns one address built from a name and an email, so a list of records is encoded. The
    // other canned lists in this file are empty.
    return Give(std::vector<types::Address>{{"A", "a@example.com"}});
  }
  R<std::optional<WindowOptions>> GetAvatar(const util::Ctx&, const std::string&) {
    return Give(std::optional<WindowOptions>());
  }
};

// Holds one instance of each service. BindAll registers their methods, and FailWith switches all
// five to failing at once.
struct Services {
  AppService app;
  SettingsService settings;
  AccountsService accounts;
  EmailsService emails;
  ContactsService contacts;

  // Every method of the page's list, bound in the services' order.
  void BindAll(Dispatcher& d) {
// Stringizing builds names like "AppService.OpenLink", which are the keys ValidArgs uses. &svc is
// the address of this object's member, so Services should stay in place while the dispatcher may
// call into it.
#define B(svc, type, m) d.Bind(#type "." #m, &svc, &type::m)
    // The list holds 42 bindings, 13 app, 2 settings, 4 accounts, 19 emails and 4 contacts.
    // ValidArgs has exactly one entry for each resulting name.
    B(app, AppService, GetEventNames);
    B(app, AppService, OpenLink);
    B(app, AppService, GetCacheStats);
    B(app, AppService, ClearCacheAndRestart);
    B(app, AppService, OpenSendWindow);
    B(app, AppService, OpenMetaWindow);
    B(app, AppService, OpenSettingsWindow);
    B(app, AppService, OpenDebugWindow);
    B(app, AppService, TrackAnalytics);
    B(app, AppService, GetCurrentVersion);
    B(app, AppService, CheckUpdate);
    B(app, AppService, DoUpdate);
    B(app, AppService, RestartApp);
    B(settings, SettingsService, GetSettings);
    B(settings, SettingsService, PutSettings);
    B(accounts, AccountsService, TestAccountSettings);
    B(accounts, AccountsService, AutoconfigureNewAccount);
    B(accounts, AccountsService, StartOAuthRequest);
    B(accounts, AccountsService, GetOAuthResponse);
    B(emails, EmailsService, GetAccountFolderNames);
    B(emails, EmailsService, FindAccountMessageIDs);
    B(emails, EmailsService, SearchAccountReferences);
    B(emails, EmailsService, SearchAccountFolderEmails);
    B(emails, EmailsService, SyncAccountFolderEmails);
    B(emails, EmailsService, GetAccountFolderEmails);
    B(emails, EmailsService, GetAccountFolderEmailAndContent);
    B(emails, EmailsService, GetAccountFolderEmailsContentParts);
    B(emails, EmailsService, DownloadAccountFolderEmailPartData);
    B(emails, EmailsService, DeleteAccountFolderEmails);
    B(emails, EmailsService, MoveAccountFolderEmails);
    B(emails, EmailsService, CopyAccountFolderEmails);
    B(emails, EmailsService, FlagAccountFolderEmails);
    B(emails, EmailsService, UnflagAccountFolderEmails);
    B(emails, EmailsService, OneClickAccountFolderEmailUnsubscribe);
    B(emails, EmailsService, SendEmail);
    B(emails, EmailsService, CreateSendAttachments);
    B(emails, EmailsService, CloseAccountConnections);
    B(emails, EmailsService, ClearOAuthAccessTokens);
    B(contacts, ContactsService, AddAlwaysShowImages);
    B(contacts, ContactsService, ShouldSenderShowImages);
    B(contacts, ContactsService, SearchContacts);
    B(contacts, ContactsService, GetAvatar);
#undef B
  }

  void FailWith(const util::Error& e) {
    // Base pointers let one loop write fail on all five members through their shared base. The
    // same error object is copied into each.
    for (Base* b : std::initializer_list<Base*>{&app, &settings, &accounts, &emails, &contacts}) b->fail = e;
  }
};

// A valid argument list per method: what the page sends.
inline const std::map<std::string, std::string>& ValidArgs() {
  // Function-local static, built once on first call and returned by reference afterwards. Each
  // value is a JSON array whose elements follow the bound method's parameters in order, leaving
  // out the Ctx. For example, GetAccountFolderEmailAndContent gets account "a", folder "inbox" and
  // UID 7.
  static const std::map<std::string, std::string> m = {
      {"AppService.GetEventNames", "[]"},
      {"AppService.OpenLink", R"(["https://example.com/"])"},
      {"AppService.GetCacheStats", "[]"},
      {"AppService.ClearCacheAndRestart", "[]"},
      {"AppService.OpenSendWindow", R"([{"mode": "reply", "accountName": "a", "folderName": "inbox", "uid": 7}])"},
      {"AppService.OpenMetaWindow", "[]"},
      {"AppService.OpenSettingsWindow", "[]"},
      {"AppService.OpenDebugWindow", "[{}]"},
      {"AppService.TrackAnalytics", R"(["open", {"screen": [1, 2], "ua": "x"}])"},
      {"AppService.GetCurrentVersion", "[]"},
      {"AppService.CheckUpdate", "[]"},
      {"AppService.DoUpdate", "[]"},
      {"AppService.RestartApp", "[]"},
      {"SettingsService.GetSettings", "[]"},
      {"SettingsService.PutSettings", R"([{"accounts": null, "system": {"batchSize": 25}}])"},
      {"AccountsService.TestAccountSettings", R"([{"name": "a", "imapSettings": {"host": "h", "port": 993}}])"},
      {"AccountsService.AutoconfigureNewAccount", R"(["a@example.com", {"domain": "example.com", "password": "pw"}])"},
      {"AccountsService.StartOAuthRequest", R"(["gmail"])"},
      {"AccountsService.GetOAuthResponse", R"(["req-1"])"},
      {"EmailsService.GetAccountFolderNames", R"(["a"])"},
      {"EmailsService.FindAccountMessageIDs", R"(["a", ["<m@x>"]])"},
      {"EmailsService.SearchAccountReferences",
       R"(["a", [{"reference": "<m@x>", "sentSince": "2024-05-01T09:30:00Z"}]])"},
      {"EmailsService.SearchAccountFolderEmails", R"(["a", "inbox", "term"])"},
      {"EmailsService.SyncAccountFolderEmails", R"(["a", "inbox"])"},
      {"EmailsService.GetAccountFolderEmails", R"(["a", "inbox", {"batchSize": 25, "reset": false}])"},
      {"EmailsService.GetAccountFolderEmailAndContent", R"(["a", "inbox", 7])"},
      {"EmailsService.GetAccountFolderEmailsContentParts", R"(["a", "inbox", {"7": {"partID": [1]}}])"},
      {"EmailsService.DownloadAccountFolderEmailPartData", R"(["a", "inbox", 7, {"partID": [2]}])"},
      {"EmailsService.DeleteAccountFolderEmails", R"(["a", "inbox", [1, 2]])"},
      {"EmailsService.MoveAccountFolderEmails", R"(["a", "inbox", "archive", [1, 4294967295]])"},
      {"EmailsService.CopyAccountFolderEmails", R"(["a", "inbox", "archive", [1]])"},
      {"EmailsService.FlagAccountFolderEmails", R"(["a", "inbox", [1]])"},
      {"EmailsService.UnflagAccountFolderEmails", R"(["a", "inbox", [1]])"},
      {"EmailsService.OneClickAccountFolderEmailUnsubscribe", R"(["a", "inbox", 7])"},
      {"EmailsService.SendEmail", R"(["a", {"subject": "s", "to": [{"name": "", "email": "b@x"}]}])"},
      {"EmailsService.CreateSendAttachments", "[]"},
      {"EmailsService.CloseAccountConnections", R"(["a"])"},
      {"EmailsService.ClearOAuthAccessTokens", "[]"},
      {"ContactsService.AddAlwaysShowImages", R"([{"name": "A", "email": "a@x"}])"},
      {"ContactsService.ShouldSenderShowImages", R"([{"name": "A", "email": "a@x"}])"},
      {"ContactsService.SearchContacts", R"(["a"])"},
      {"ContactsService.GetAvatar", R"(["a@x"])"},
  };
  return m;
}

}  // namespace services::testing
