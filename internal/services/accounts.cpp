/*
 * Keeps one live emails::Account per configured name. Each is made on first look-up from settings
 * read outside accountsLock_. The save callback that NewAccountsService registers bumps
 * generation_ and drops objects whose settings changed, were removed or had credentials refused.
 * It keeps the folder handovers of dropped accounts that are still configured, for the next object
 * of that name, and retires the dropped objects outside the lock. The form methods test settings
 * on throwaway accounts or talk to the OAuth state directly. The rotation hook and save callback
 * exist only for a service made by NewAccountsService.
 */
#include "internal/services/accounts.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "internal/emails/connections/dial.h"
#include "internal/emails/oauth/login.h"
#include "internal/emails/connections/smtpdial.h"
#include "internal/services/dispatcher.h"
#include "internal/services/service.h"
#include "internal/types/errors.h"
#include "internal/util/browser.h"

namespace services {

namespace {

// Converts types::JSON to nlohmann::json for the logger by serializing it and parsing the text
// back.
nlohmann::json LogJSON(const types::JSON& j) { return nlohmann::json::parse(types::DumpJSON(j)); }

// Pairs the error with the settings so the form receives what it submitted.
util::Error SettingsError(const util::Error& err, const types::AccountSettings& settings) {
  types::AccountSettingsError rec;
  rec.Err = err;
  rec.Settings = settings;
  return rec.AsError();
}

// Whether an object made from live still matches the saved account.
bool SameAccountSettings(const types::AccountSettings& live, const types::AccountSettings& saved) {
  // Works on a copy, so the caller's saved record keeps its empty secrets.
  types::AccountSettings s = saved;
  // An empty secret in a saved record keeps the stored one.
  for (auto [from, to] :
       {std::pair{&live.IMAPSettings, &s.IMAPSettings}, std::pair{&live.SMTPSettings, &s.SMTPSettings}}) {
    // For example, a saved password "" and a live "x" make the copy "x", so an unchanged form
    // still compares equal.
    if (to->Password.empty()) to->Password = from->Password;
    if (to->OAuthRefreshToken.empty()) to->OAuthRefreshToken = from->OAuthRefreshToken;
  }
  // Compares the serialized text, so a difference in any serialized field counts as a change.
  return types::ToJSONText(s) == types::ToJSONText(live);
}

}  // namespace

AccountsService::AccountsService(const util::Logger& base, SettingsService& settings,
                                 std::shared_ptr<caches::Caches> caches, AccountsServiceOptions options)
    : log_(NewServiceLogger(base, kComponentAccounts)),
      settings_(settings),
      caches_(std::move(caches)),
      options_(std::move(options)),
      oauth_(options_.OAuth ? options_.OAuth : &oauth::Default()) {
  // Empty or null options fall back to the settings service's directory and public-suffix list.
  if (options_.Account.FailedDecodesDir.empty()) options_.Account.FailedDecodesDir = settings.FailedDecodesDir;
  if (!options_.Autoconfig.Domains) options_.Autoconfig.Domains = settings.PublicSuffixes;
}

AccountsService::~AccountsService() {
  // Only NewAccountsService sets clearsRotation_, after it installs the rotation callback.
  if (clearsRotation_) oauth_->SetOnRefreshTokenRotated(nullptr);
}

emails::AccountOptions AccountsService::NewAccountOptions() const {
  // Injected diallers are shared by every account; default ones are made fresh for each call.
  emails::AccountOptions o = options_.Account;
  // Made per account, as a dialler's clients share the mailbox names they
  // learn from their one server.
  if (!o.IMAPDial) {
    emails::IMAPDialOptions dial = emails::DefaultIMAPDialOptions();
    // The login is bound to oauth_, so these diallers draw tokens from this service's OAuth state.
    dial.OAuthLogin = NewIMAPOAuthLogin(*oauth_);
    o.IMAPDial = emails::NewIMAPDialer(std::move(dial));
  }
  if (!o.SMTPDial) o.SMTPDial = emails::NewSMTPDialer({.OAuth = oauth_});
  return o;
}

util::Result<std::shared_ptr<emails::Account>> AccountsService::GetOrCreateAccount(const util::Ctx& ctx,
                                                                                   const types::AccountName& name) {
  // The settings are read outside accountsLock_ (a save holds the settings
  // lock while it takes accountsLock_). A save that lands between the read
  // and the lock bumps the generation; the read is then repeated, so an
  // object made here always reflects the latest save. Each retry follows a
  // completed save, so this ends as soon as saves stop.
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(accountsLock_);
      // Fast path: a cached object is returned without reading the settings.
      if (auto it = accounts_.find(name); it != accounts_.end()) return it->second;
      seen = generation_;
    }
    // Read without accountsLock_, because a save holds the settings lock while it waits for
    // accountsLock_.
    auto settings = settings_.GetSettings(ctx);
    if (!settings) return util::Fail(settings.error());
    if (options_.AfterSettingsRead) options_.AfterSettingsRead();

    std::lock_guard lock(accountsLock_);
    // For example, seen is 3 and a save runs ResetAccountsCache, making generation_ 4; the
    // settings just read may predate that save, so the loop reads them again.
    if (generation_ != seen) continue;
    // Another thread may have made the object while the settings were read.
    if (auto it = accounts_.find(name); it != accounts_.end()) return it->second;
    if (settings->Accounts) {
      for (const auto& a : *settings->Accounts) {
        if (a.Name != name) continue;
        std::shared_ptr<emails::Account> account = emails::NewAccount(a, caches_, NewAccountOptions());
        // Takes the folders a dropped object of the same name handed over; extract also removes
        // the entry, so it is used only once.
        if (auto h = handovers_.extract(name)) account->TakeOverFolders(std::move(h.mapped()));
        accounts_.emplace(name, account);
        return account;
      }
    }
    // An unknown name gives null with no error. Nothing is cached, so the next call reads the
    // settings again.
    return std::shared_ptr<emails::Account>();
  }
}

void AccountsService::DialEarly(const util::Ctx& callCtx) {
  util::Ctx ctx = callCtx.WithLogger(log_);
  auto settings = settings_.GetSettings(ctx);
  if (!settings || !settings->Accounts) return;
  // Each jthread joins when dials is destroyed at return, so the method ends only after every
  // dial.
  std::vector<std::jthread> dials;
  for (const auto& a : *settings->Accounts) {
    // The name is captured by value; each thread gets its own copy of ctx.
    dials.emplace_back([this, ctx, name = a.Name] {
      util::Ctx actx = ctx.WithLogger(log_.With("account", name));
      auto account = GetOrCreateAccount(actx, name);
      // A settings error or an unknown name skips the dial silently.
      if (account && *account) (*account)->IMAPPool().DialEarly(actx);
    });
  }
}

util::Status AccountsService::ResetAccountsCache(const util::Ctx& ctx, const types::Settings& saved) {
  std::vector<std::shared_ptr<emails::Account>> dropped;
  {
    std::lock_guard lock(accountsLock_);
    // Bumped under the lock before any change, so a look-up that read the older settings retries.
    ++generation_;
    for (auto it = accounts_.begin(); it != accounts_.end();) {
      const types::AccountSettings* now = nullptr;
      if (saved.Accounts) {
        for (const auto& a : *saved.Accounts) {
          // With duplicate names, the last matching entry is the one compared.
          if (a.Name == it->first) now = &a;
        }
      }
      // An account whose credentials were refused dials no more: a save
      // makes it anew even with the same password, which the server may
      // have refused only for a while.
      if (now && SameAccountSettings(it->second->AccountSettings, *now) && !it->second->CredentialsRefused()) {
        // An unchanged account keeps its object, connections and folder state.
        ++it;
        continue;
      }
      // The page still holds what this object's folders handed out.
      if (now) handovers_[it->first] = emails::HandOverFolders(it->second);
      // Moved out so Retire runs after the lock is released. Callers that still hold the pointer
      // keep the object alive.
      dropped.push_back(std::move(it->second));
      it = accounts_.erase(it);
    }
    // Discards handovers for names the save no longer has, or all of them when the save has no
    // account list.
    std::erase_if(handovers_, [&](const auto& h) {
      return !saved.Accounts || std::none_of(saved.Accounts->begin(), saved.Accounts->end(),
                                             [&](const types::AccountSettings& a) { return a.Name == h.first; });
    });
  }
  // Outside the lock: closing the idle connections talks to no server, but
  // look-ups need not wait for it either.
  for (auto& a : dropped) a->Retire(ctx);
  // Always succeeds, so the save is never failed by this callback.
  return {};
}

util::Result<types::AccountSettings> AccountsService::TestAccountSettings(const util::Ctx& ctx,
                                                                          types::AccountSettings settings) {
  return RunMethod(ctx, log_, [&](const util::Ctx& mctx) -> util::Result<types::AccountSettings> {
    emails::AccountOptions inForm = NewAccountOptions();
    inForm.InForm = true;
    // The object never enters accounts_, so live accounts and their pools are untouched.
    auto account = emails::NewAccount(settings, caches_, std::move(inForm));
    // Nothing reuses the test account's connections: they would otherwise
    // stay logged in until the server drops them.
    struct Closer {
      // Declared after account, so Closer is destroyed first. The connections close on every
      // return path while the object still exists.
      const util::Ctx& ctx;
      emails::Account& a;
      ~Closer() { a.CloseConnections(ctx); }
    } closer{mctx, *account};

    // Failures report the settings as they were passed in, not as the object changed them.
    if (auto st = account->FetchAndUpdateSettings(mctx); !st) {
      return util::Fail(
          SettingsError(util::Error::Wrap(st.error(), "failed to check IMAP connection"), settings));
    }
    if (auto st = account->TestSMTPConnection(mctx); !st) {
      return util::Fail(
          SettingsError(util::Error::Wrap(st.error(), "failed to check SMTP connection"), settings));
    }
    log_.Info()
        .Json("folders", LogJSON(types::ToJSON(account->AccountSettings.Folders)))
        .Msg("Configured account folders");
    // Returns the object's settings, completed with folders and prefixes.
    return account->AccountSettings;
  });
}

util::Result<types::AccountSettings> AccountsService::AutoconfigureNewAccount(const util::Ctx& ctx,
                                                                              const std::string& email,
                                                                              AutoconfigureOptions options) {
  auto configured = RunMethod(ctx, log_, [&](const util::Ctx& mctx) -> util::Result<types::AccountSettings> {
    std::string domain = options.Domain;
    if (domain.empty()) {
      auto at = email.rfind('@');
      domain = at == std::string::npos ? email : email.substr(at + 1);
    }
    emails::AutoconfigResult found =
        emails::GetAutoconfigSettingsForDomain(mctx, email, domain, options_.Autoconfig);
    // An autoconfig error returns the partial settings it found.
    if (found.Err) return util::Fail(SettingsError(found.Err, found.Settings));
    types::AccountSettings s = std::move(found.Settings);
    // The address always replaces any username the autoconfig proposed.
    s.IMAPSettings.Username = email;
    s.SMTPSettings.Username = email;
    log_.Info().Json("settings", LogJSON(types::ToJSON(s))).Msg("Autoconfigured settings, testing login...");
    // An empty password keeps what autoconfig found. A provider sets the provider and token on
    // both servers; given both, both are set.
    if (!options.Password.empty()) {
      s.IMAPSettings.Password = options.Password;
      s.SMTPSettings.Password = options.Password;
    }
    if (!options.OAuthProvider.empty()) {
      for (auto* c : {&s.IMAPSettings, &s.SMTPSettings}) {
        c->OAuthProvider = options.OAuthProvider;
        c->OAuthRefreshToken = options.OAuthRefreshToken;
      }
    }
    return s;
  });
  // An autoconfig failure is returned untested.
  if (!configured) return configured;
  // Runs the test as a method call of its own, with the caller's ctx.
  return TestAccountSettings(ctx, std::move(*configured));
}

util::Result<std::string> AccountsService::StartOAuthRequest(const util::Ctx& ctx, const std::string& provider) {
  auto req = oauth_->GetOAuthRequestURL(ctx, provider);
  if (!req) return util::Fail(req.error());
  // The injected opener replaces the system browser.
  util::Status opened = options_.OpenInBrowser ? options_.OpenInBrowser(req->URL) : util::OpenInBrowser(req->URL);
  if (!opened) return util::Fail(opened.error());
  return req->ID;
}

util::Result<types::JSON> AccountsService::GetOAuthResponse(const util::Ctx& ctx, const std::string& id) {
  auto resp = oauth_->GetOAuthResponse(ctx, id);
  if (!resp) return util::Fail(resp.error());
  // A pending sign-in answers JSON null.
  if (!*resp) return types::JSON(nullptr);
  nlohmann::json j = **resp;
  // Converts between the two JSON types by serializing and parsing again.
  return types::JSON::parse(j.dump());
}

std::unique_ptr<AccountsService> NewAccountsService(const util::Logger& base, SettingsService& settings,
                                                    std::shared_ptr<caches::Caches> caches,
                                                    AccountsServiceOptions options) {
  auto s = std::make_unique<AccountsService>(base, settings, std::move(caches), std::move(options));
  // A refresh token the provider replaces is revoked soon: saved at once, or
  // the next start signs in with a dead one.
  s->OAuth().SetOnRefreshTokenRotated(
      [&settings, log = s->log_](const std::string& provider, const std::string& old_token,
                                 const std::string& new_token) {
        // A background context, because a rotation is not tied to any page call that could be
        // cancelled.
        util::Ctx ctx = util::Ctx::Background().WithLogger(log);
        // A failed save is only logged; the provider's new token is still in use.
        if (auto st = settings.ReplaceRefreshToken(ctx, provider, old_token, new_token); !st) {
          log.Error().Err(st.error()).Str("provider", provider).Msg("Failed to save the rotated refresh token");
        }
      });
  // Tells the destructor to unhook the callback.
  s->clearsRotation_ = true;
  // Every save runs ResetAccountsCache with the record just saved.
  settings.AddPutSettingsCallback(
      [svc = s.get()](const util::Ctx& ctx, const types::Settings& saved) {
        return svc->ResetAccountsCache(ctx, saved);
      });
  return s;
}

emails::IMAPOAuthLoginFunc NewIMAPOAuthLogin(oauth::OAuth& o) {
  return [&o](const util::Ctx& ctx, imapinterface::IMAPClient& client,
              const types::ConnectionSettings& conf) -> util::Status {
    // The refresh token in conf yields the access token.
    auto token = o.GetOAuthAccessToken(ctx, conf.OAuthProvider, conf.OAuthRefreshToken);
    if (!token) return util::Fail(util::Error::Wrap(token.error(), "failed to get access token"));
    const oauth::oauthService* svc = o.Service(conf.OAuthProvider);
    // A provider unknown to o fails even though a token was obtained.
    if (!svc) return util::Failf("failed to get access token: no such oauth service");
    auto mech = oauth::Mechanism(*svc, conf, *token);
    if (auto st = client.Authenticate(ctx, *mech); !st) {
      // A refused token may have been revoked early: the next login fetches
      // a fresh one.
      o.ClearOAuthAccessToken(conf.OAuthRefreshToken);
      return st;
    }
    return {};
  };
}

void RegisterAccountsService(Dispatcher& d, AccountsService& s) {
  // Binds the page-facing names to the methods; DialEarly and the look-up are not exposed.
  d.Bind("AccountsService.TestAccountSettings", &s, &AccountsService::TestAccountSettings);
  d.Bind("AccountsService.AutoconfigureNewAccount", &s, &AccountsService::AutoconfigureNewAccount);
  d.Bind("AccountsService.StartOAuthRequest", &s, &AccountsService::StartOAuthRequest);
  d.Bind("AccountsService.GetOAuthResponse", &s, &AccountsService::GetOAuthResponse);
}

}  // namespace services
