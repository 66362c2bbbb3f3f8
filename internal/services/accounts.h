// The accounts service: the live account objects of the configured
// accounts, made on first use from the current settings and dropped with
// with their connections by a settings save that changes them; and the account forms' tests,
// autoconfiguration and OAuth sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/caches/caches.h"
#include "internal/emails/account/account.h"
#include "internal/emails/autoconfig/autoconfig.h"
#include "internal/emails/oauth/oauth.h"
#include "internal/services/settings.h"
#include "internal/types/json.h"
#include "internal/types/settings.h"

namespace services {

class Dispatcher;

struct AutoconfigureOptions {
  std::string Domain{};
  std::string Password{};
  std::string OAuthProvider{};
  std::string OAuthRefreshToken{};
};
constexpr auto JSONFields(std::type_identity<AutoconfigureOptions>) {
  using namespace types::jsonfield;
  using C = AutoconfigureOptions;
  return Fields_("AutoconfigureOptions", OmitEmpty("domain", &C::Domain), OmitEmpty("password", &C::Password),
                 OmitEmpty("oauthProvider", &C::OAuthProvider),
                 OmitEmpty("oauthRefreshToken", &C::OAuthRefreshToken));
}

struct AccountsServiceOptions {
  // How every account object (the live ones and the tested ones) reaches
  // its servers; the defaults dial the configured servers and sign in
  // through this service's OAuth state. An empty failed-decodes directory is
  // the settings service's.
  emails::AccountOptions Account{};
  // A null public-suffix list is the settings service's.
  emails::AutoconfigOptions Autoconfig{};
  // Null: oauth::Default().
  oauth::OAuth* OAuth = nullptr;
  // Empty: util::OpenInBrowser.
  std::function<util::Status(std::string_view)> OpenInBrowser{};
  // For tests: runs in a look-up between reading the settings and taking
  // the accounts lock, where a save may land.
  std::function<void()> AfterSettingsRead{};
};

class AccountsService {
 public:
  AccountsService(const util::Logger& base, SettingsService& settings, std::shared_ptr<caches::Caches> caches,
                  AccountsServiceOptions options = {});
  // Unhooks the saving of rotated refresh tokens that NewAccountsService hooked.
  ~AccountsService();
  AccountsService(const AccountsService&) = delete;
  AccountsService& operator=(const AccountsService&) = delete;

  // The account object of the configured account with exactly this name,
  // made from the current settings on first use; null when no account has
  // the name. A caller keeps the object alive for its call even when a save
  // drops it meanwhile (its connections are closed then). An error only when
  // the settings cannot be read.
  util::Result<std::shared_ptr<emails::Account>> GetOrCreateAccount(const util::Ctx& ctx,
                                                                    const types::AccountName& name);

  // Dials the IMAP connections of every configured account that a start
  // needs first (see IMAPConnectionPool::DialEarly), all accounts side by
  // side, and returns when every dial has ended. Nothing is reported: the
  // page's own calls report what fails.
  void DialEarly(const util::Ctx& ctx);

  // The save callback, with the saved record: drops every live account
  // whose settings the save changed or removed, and retires its pools (idle
  // connections closed now, those in use when their call returns them); an
  // unchanged account keeps its object, connections and folder state.
  // Never waits for a call. Never fails.
  util::Status ResetAccountsCache(const util::Ctx& ctx, const types::Settings& saved);

  // Completes the settings over IMAP (folder prefix, separator, special
  // folders) and checks the SMTP login, on an account object of its own
  // whose connections are closed afterwards. A failure is an
  // AccountSettingsError with the settings as given.
  util::Result<types::AccountSettings> TestAccountSettings(const util::Ctx& ctx, types::AccountSettings settings);

  // Settings proposed for a new address, with the password or OAuth sign-in
  // of the form, then tested.
  util::Result<types::AccountSettings> AutoconfigureNewAccount(const util::Ctx& ctx, const std::string& email,
                                                               AutoconfigureOptions options);

  // Starts an OAuth sign-in with the provider and opens its page in the
  // browser; the request identifier to ask GetOAuthResponse with.
  util::Result<std::string> StartOAuthRequest(const util::Ctx& ctx, const std::string& provider);
  // The sign-in's result as the page reads it: null while it is pending,
  // the response once, or the provider's refusal.
  util::Result<types::JSON> GetOAuthResponse(const util::Ctx& ctx, const std::string& id);

  oauth::OAuth& OAuth() { return *oauth_; }

  // The options of an account object made now: the service's, with
  // diallers of its own where the service's are the defaults.
  emails::AccountOptions NewAccountOptions() const;

 private:
  friend std::unique_ptr<AccountsService> NewAccountsService(const util::Logger&, SettingsService&,
                                                             std::shared_ptr<caches::Caches>, AccountsServiceOptions);
  util::Logger log_;
  SettingsService& settings_;
  std::shared_ptr<caches::Caches> caches_;
  AccountsServiceOptions options_;
  oauth::OAuth* oauth_;
  bool clearsRotation_ = false;

  std::mutex accountsLock_;
  std::map<types::AccountName, std::shared_ptr<emails::Account>> accounts_;
  // The folders of accounts dropped by a save that kept them, for the
  // objects made next (see emails::Account::TakeOverFolders).
  std::map<types::AccountName, emails::FolderHandover> handovers_;
  // Counts the resets: an object made from settings read before the latest
  // save never enters the map.
  uint64_t generation_ = 0;
};

// Makes the service, registers its reset as a save callback of settings and
// has rotated refresh tokens saved to the credential store.
std::unique_ptr<AccountsService> NewAccountsService(const util::Logger& base, SettingsService& settings,
                                                    std::shared_ptr<caches::Caches> caches,
                                                    AccountsServiceOptions options = {});

// The IMAP dialling's OAuth login, drawing access tokens from o, which
// must outlive the diallers that use it.
emails::IMAPOAuthLoginFunc NewIMAPOAuthLogin(oauth::OAuth& o);

// Binds the page's methods of the service.
void RegisterAccountsService(Dispatcher& d, AccountsService& s);

}  // namespace services
