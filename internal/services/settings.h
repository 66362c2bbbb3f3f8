// The settings service: the per-user directories, the settings file with the
// whole settings record, the passwords and refresh tokens in the credential
// store (never in the file), and the device identifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/constants/constants.h"
#include "internal/platform/credentials.h"
#include "internal/platform/dirs.h"
#include "internal/emails/autoconfig/psl.h"
#include "internal/platform/rwlock.h"
#include "internal/types/settings.h"
#include "internal/util/http.h"

namespace services {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kPublicSuffixCacheFile = "public_suffix_list.dat";
inline constexpr std::string_view kFailedDecodesDir = "failed-decodes";

// The record a first start begins with; the settings file is decoded over it.
types::Settings DefaultSettings();

// The credential-store user name of one secret: the device identifier, the
// kind and the account name joined with ".". Kinds: "email" and "oauth" hold
// the account's password and refresh token (its IMAP ones); "smtp-email" and
// "smtp-oauth" exist only while the SMTP server's differ from them.
std::string CredentialUser(std::string_view deviceID, std::string_view kind, std::string_view account);

// What the settings service needs of the application service.
struct SettingsServiceHost {
  // Keeps the device identifier (the application service's DeviceID).
  std::function<void(const std::string& deviceID)> SetDeviceID{};
  // Sends "SettingsChangedEvent" with the record to every window. Called
  // while the settings write lock is held.
  std::function<void(const types::Settings&)> SendSettingsChangedEvent{};
};

struct SettingsServiceOptions {
  // The application identifier: directory names and the credential
  // service name. Empty: platform::AppIdentifier() (MORVANE_PROFILE).
  std::string AppIdentifier{};
  // Where the XDG variables and HOME are read; empty: the process environment.
  constants::Lookup Environment{};
  // Null: the Secret Service.
  std::shared_ptr<platform::CredentialStore> Credentials{};
  // Fetched in the background when the cache directory has no usable copy of
  // the public-suffix list; empty: never fetched.
  std::string PublicSuffixListURL{emails::kPublicSuffixListURL};
  util::HTTPClient PublicSuffixClient{.Timeout = std::chrono::seconds(60), .MaxBodyBytes = 16 << 20};
  // Read when the cache directory has no usable copy.
  std::string SystemPublicSuffixList{emails::kSystemPublicSuffixList};
};

// Runs after every successful save, in registration order, with the saved
// record (an empty password or token in it kept the stored one).
using PutSettingsCallback = std::function<util::Status(const util::Ctx&, const types::Settings&)>;

class SettingsService {
 public:
  ~SettingsService();
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // The held record (loaded from the file on the first call), with every
  // account's passwords and refresh tokens filled in from the credential
  // store. A store that cannot be read is an error.
  util::Result<types::Settings> GetSettings(const util::Ctx& ctx);

  // Saves the whole record: the two save defaults applied, secrets moved to
  // the credential store, the file written without them, the record held,
  // the settings event sent and the callbacks run. An empty password or
  // token keeps the stored one. A record that repeats an account name, or a
  // store or file that cannot be written, is an error, and then nothing was
  // changed, sent or run.
  util::Status PutSettings(const util::Ctx& ctx, types::Settings settings);

  // A refresh token the provider replaced: every stored entry of an account
  // of that provider that holds old_token gets new_token. The settings file,
  // the settings event and the save callbacks are left alone.
  util::Status ReplaceRefreshToken(const util::Ctx& ctx, std::string_view provider, const std::string& old_token,
                                   const std::string& new_token);

  // Registration happens at start-up, before any call of the page.
  void AddPutSettingsCallback(PutSettingsCallback cb);

  const std::string& DeviceID() const { return deviceID_; }
  const std::string& AppIdentifier() const { return appIdentifier_; }

  std::string AppDir;    // the configuration directory
  std::string CacheDir;  // the cache directory
  std::string LogsDir;   // the logs directory
  // Where the mail layer keeps the parts that fail to decode.
  std::string FailedDecodesDir;
  // The public-suffix list read at start-up; null when none could be read.
  std::shared_ptr<const emails::PublicSuffixList> PublicSuffixes;

 private:
  friend util::Result<std::unique_ptr<SettingsService>> NewSettingsService(const util::Logger&,
                                                                           SettingsServiceHost,
                                                                           SettingsServiceOptions);
  SettingsService() = default;

  class Journal;
  types::Settings LoadLocked(const util::Ctx& ctx);
  util::Status KeepAsideLocked(const util::Ctx& ctx);
  util::Status FillSecrets(const util::Ctx& ctx, types::AccountSettings& account);
  util::Status MoveSecrets(Journal& journal, const types::AccountSettings& account);
  void DeleteSecrets(const util::Ctx& ctx, std::string_view account);
  void StartPublicSuffixDownload(const SettingsServiceOptions& opts, const std::string& cacheFile);

  util::Logger log_;
  std::string settingsFile_;
  std::optional<types::Settings> settings_;
  // The file that could not be read is still in the way of the next save.
  bool asidePending_ = false;
  // Writers first: account look-ups read the settings all the time.
  platform::WriterPreferringMutex settingsLock_;
  SettingsServiceHost host_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string appIdentifier_;
  std::string deviceID_;
  std::vector<PutSettingsCallback> onPutSettingsCallbacks_;

  util::CancelFunc stopDownload_;
  std::jthread download_;
};

// Creates the three per-user directories (0700), reads the public-suffix
// list (its cached copy, else Debian's; a missing copy is fetched in the
// background for the next start) and makes the failed-decodes directory,
// both kept for the mail layer, and loads or makes the device identifier. The
// settings are not read here. A directory that cannot be created or a
// failing random source is an error.
util::Result<std::unique_ptr<SettingsService>> NewSettingsService(const util::Logger& log,
                                                                  SettingsServiceHost host,
                                                                  SettingsServiceOptions opts = {});

}  // namespace services
