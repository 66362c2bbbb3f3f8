/*
 * Builds the settings service: construction prepares the per-user directories, the public-suffix
 * list (with a background download into the cache when no cached copy loads), the failed-decodes
 * directory and the device identifier. The settings record is loaded from the file on the first
 * GetSettings, PutSettings or ReplaceRefreshToken under settingsLock_ and then held in settings_.
 * A file that cannot be read or decoded yields defaults and is renamed aside before a save can
 * overwrite it. Secrets never reach the file: PutSettings moves them into the credential store
 * through a Journal that can undo its writes, and GetSettings fills them back into a copy of the
 * held record.
 */
#include "internal/services/settings.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <shared_mutex>

#include "core/panic.h"
#include "internal/emails/content/content.h"
#include "internal/emails/autoconfig/autoconfig_domain.h"
#include "internal/platform/files.h"
#include "internal/services/deviceid.h"
#include "internal/types/json.h"
#include "internal/util/logpanic.h"

namespace services {

namespace fs = std::filesystem;

namespace {

// Each secret field has an IMAP kind and an SMTP kind; FillSecrets, MoveSecrets and
// ReplaceRefreshToken pair them the same way.
constexpr std::string_view kPassword = "email";
constexpr std::string_view kToken = "oauth";
constexpr std::string_view kSMTPPassword = "smtp-email";
constexpr std::string_view kSMTPToken = "smtp-oauth";

// An unset variable gives nullopt, while one set to the empty string gives an empty string, so the
// lookup tells the two apart.
std::optional<std::string> FromEnvironment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// "20261214T123456Z": when a broken settings file was set aside.
std::string UTCStamp() {
  // gmtime_r keeps the name independent of the local time zone; the 16-character stamp fits buf
  // with room to spare.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// Only these fields differ from a value-initialised Settings; LoadLocked returns this record whole
// when the file is missing or broken.
types::Settings DefaultSettings() {
  types::Settings s;
  s.System.BatchSize = 25;
  s.System.SyncInterval = 30000;
  s.System.UndoMS = 10000;
  s.System.LoadContactIcons = true;
  s.System.ShareCrashAnalytics = true;
  s.System.Theme.Dark = "theme-default-dark";
  s.System.Theme.Light = "theme-default";
  s.System.ShowHelpButton = true;
  return s;
}

// Example: device abc, kind smtp-email and account b.x give abc.smtp-email.b.x; dots inside the
// account name are kept as they are, and the reserve counts the two separators.
std::string CredentialUser(std::string_view deviceID, std::string_view kind, std::string_view account) {
  std::string u;
  u.reserve(deviceID.size() + kind.size() + account.size() + 2);
  u.append(deviceID).append(".").append(kind).append(".").append(account);
  return u;
}

// The credential changes of one save, so that a save that fails half-way
// puts back what it had changed: a failed save changes nothing.
class SettingsService::Journal {
 public:
  // Holds a reference to the call's context, so a Journal must not outlive the PutSettings call
  // that made it.
  Journal(SettingsService& s, const util::Ctx& ctx) : s_(s), ctx_(ctx) {}

  // A value equal to the stored one writes nothing and records nothing, so resaving the same
  // secrets leaves no undo entries. A failing read returns before any write.
  util::Status Set(const std::string& user, const std::string& secret) {
    auto prev = s_.store_->Get(ctx_, s_.appIdentifier_, user);
    if (!prev) return util::Fail(prev.error());
    if (*prev == secret) return {};
    // Recorded before the write: a write whose answer was lost may still
    // have happened.
    undo_.push_back({user, *prev});
    return s_.store_->Set(ctx_, s_.appIdentifier_, user, secret);
  }

  util::Status Delete(const std::string& user) {
    auto prev = s_.store_->Get(ctx_, s_.appIdentifier_, user);
    if (!prev) return util::Fail(prev.error());
    // An absent entry has nothing to remove, so nothing is recorded for it.
    if (!*prev) return {};
    undo_.push_back({user, *prev});
    return s_.store_->Delete(ctx_, s_.appIdentifier_, user);
  }

  void Rollback() {
    // Not under the call's context: it may be the reason the save failed.
    util::Ctx ctx = util::Ctx().WithLogger(ctx_.Log());
    // Newest first, so an entry changed twice ends at the value it had before the save; a failed
    // restore is logged and the remaining entries are still restored.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      util::Status st = it->prev ? s_.store_->Set(ctx, s_.appIdentifier_, it->user, *it->prev)
                                 : s_.store_->Delete(ctx, s_.appIdentifier_, it->user);
      if (!st) {
        ctx.Log().Error().Err(st.error()).Str("entry", it->user).Msg("Failed to restore a credential after a failed save");
      }
    }
    undo_.clear();
  }

 private:
  struct Undo {
    std::string user;
    // nullopt means the entry was absent before the save, so undoing it deletes it.
    std::optional<std::string> prev;
  };
  SettingsService& s_;
  const util::Ctx& ctx_;
  std::vector<Undo> undo_;
};

util::Result<std::unique_ptr<SettingsService>> NewSettingsService(const util::Logger& log,
                                                                  SettingsServiceHost host,
                                                                  SettingsServiceOptions opts) {
  std::string id = opts.AppIdentifier;
  if (id.empty()) {
    auto appID = platform::AppIdentifier();
    if (!appID) return util::Fail(appID.error());
    id = *appID;
  }
  // A lookup given in the options replaces the process environment for deriving the directory
  // paths.
  const constants::Lookup& env = opts.Environment ? opts.Environment : constants::Lookup(FromEnvironment);
  auto dirs = platform::UserDirsFor(id, env);
  if (!dirs) return util::Fail(dirs.error());
  if (auto st = platform::CreateUserDirs(*dirs); !st) {
    return util::Fail(util::Error::Wrap(st.error(), "failed to create the per-user directories"));
  }

  // new rather than make_unique: the constructor is private and only this friend function may call
  // it.
  std::unique_ptr<SettingsService> s(new SettingsService());
  s->log_ = log.With("component", "settings");

  // The list from the cache directory, else Debian's; start-up never waits
  // for a download.
  std::string pslCache = (fs::path(dirs->Cache) / kPublicSuffixCacheFile).string();
  auto psl = emails::PublicSuffixList::Load(pslCache);
  if (!psl) {
    // A missing cache file is the normal first-start case and logs nothing; only a cache file that
    // exists but fails to load is warned about.
    if (fs::exists(pslCache)) s->log_.Warn().Err(psl.error()).Msg("Failed to read the cached public-suffix list");
    psl = emails::PublicSuffixList::Load(opts.SystemPublicSuffixList);
    if (!psl) s->log_.Error().Err(psl.error()).Msg("No public-suffix list, autoconfiguration cannot find domains");
    // Started whenever the cache was unusable, even when the fallback list loaded, so that the
    // next start finds a cached copy.
    s->StartPublicSuffixDownload(opts, pslCache);
  }
  s->PublicSuffixes = psl ? *psl : nullptr;

  std::string failed = (fs::path(dirs->Cache) / kFailedDecodesDir).string();
  // Made 0700 like the other per-user directories.
  if (auto st = platform::MkdirAll(failed, 0700); !st) {
    return util::Fail(util::Error::Wrap(st.error(), "failed to create the failed-decodes directory"));
  }
  s->FailedDecodesDir = failed;

  // The identifier prefixes every credential user name, so it must be known before the store is
  // used.
  auto deviceID = LoadOrCreateDeviceID(s->log_, dirs->Config);
  if (!deviceID) return util::Fail(deviceID.error());
  s->deviceID_ = *deviceID;
  if (host.SetDeviceID) host.SetDeviceID(s->deviceID_);

  s->settingsFile_ = (fs::path(dirs->Config) / kSettingsFile).string();
  s->AppDir = dirs->Config;
  s->CacheDir = dirs->Cache;
  s->LogsDir = dirs->Logs;
  s->host_ = std::move(host);
  // The options' store when given, else the Secret Service.
  s->store_ = opts.Credentials ? opts.Credentials : platform::NewSecretServiceStore();
  s->appIdentifier_ = id;
  return s;
}

// Cancelling first ends a request in flight, so the join below does not wait out the client's
// timeout. The thread holds only copies of the context, client, URL and path, never the service.
SettingsService::~SettingsService() {
  stopDownload_();
  if (download_.joinable()) download_.join();
}

void SettingsService::StartPublicSuffixDownload(const SettingsServiceOptions& opts, const std::string& cacheFile) {
  if (opts.PublicSuffixListURL.empty()) return;
  auto [ctx, cancel] = util::Ctx().WithLogger(log_).WithCancel();
  stopDownload_ = cancel;
  download_ = std::jthread([ctx, client = opts.PublicSuffixClient, url = opts.PublicSuffixListURL, cacheFile] {
    util::HTTPRequest req;
    req.URL = url;
    auto res = util::MakeHTTPRequest(ctx, client, req);
    if (res.Err) {
      ctx.Log().Warn().Err(res.Err).Msg("Failed to download the public-suffix list");
      return;
    }
    // A cut body is never cached, so the next start falls back again rather than loading a partial
    // list.
    if (!emails::IsWholePublicSuffixList(res.Body)) {
      ctx.Log().Warn().Str("url", url).Msg("The downloaded public-suffix list is not whole, not kept");
      return;
    }
    // Written atomically, so the next start reads either the old cache file or the whole new one.
    if (auto st = platform::WriteFileAtomic(cacheFile, res.Body, 0644); !st) {
      ctx.Log().Warn().Err(st.error()).Msg("Failed to save the public-suffix list");
      return;
    }
    ctx.Log().Info().Str("path", cacheFile).Msg("Saved the public-suffix list for the next start");
  });
}

// Not locked: registration must be finished before any PutSettings runs.
void SettingsService::AddPutSettingsCallback(PutSettingsCallback cb) {
  onPutSettingsCallbacks_.push_back(std::move(cb));
}

// Called with settingsLock_ held for writing. asidePending_ is set before KeepAsideLocked, so that
// when the rename fails now, PutSettings tries again before writing over the file.
types::Settings SettingsService::LoadLocked(const util::Ctx& ctx) {
  types::Settings defaults = DefaultSettings();
  auto text = platform::ReadFile(settingsFile_);
  if (!text) {
    ctx.Log().Warn().Err(text.error()).Msg("Failed to read settings file");
    // ENOENT is the first start: defaults and nothing kept aside. Any other read error means a
    // file exists but cannot be used.
    if (text.error().Errno() != ENOENT) {
      asidePending_ = true;
      (void)KeepAsideLocked(ctx);
    }
    return defaults;
  }
  // Decoding starts from the defaults, so keys missing from the file keep their default values.
  auto parsed = types::ParseJSON(*text, defaults);
  if (!parsed) {
    ctx.Log().Error().Err(parsed.error()).Msg("Failed to unmarshal settings file");
    // Pure defaults, not a half-decoded record; the file stays for the user.
    asidePending_ = true;
    (void)KeepAsideLocked(ctx);
    return defaults;
  }
  return *parsed;
}

// Renames the unusable settings file to "settings.json.broken-<UTC time>"
// (never over another one), so that no save overwrites it.
util::Status SettingsService::KeepAsideLocked(const util::Ctx& ctx) {
  // Targets: settings.json.broken-<stamp>, then <stamp>-1 up to <stamp>-99 when copies with that
  // stamp already exist, as after several failures within one second.
  std::string base = settingsFile_ + ".broken-" + UTCStamp();
  for (int n = 0; n < 100; n++) {
    std::string target = n == 0 ? base : fmt::format("{}-{}", base, n);
    // RENAME_NOREPLACE makes the existence check and the rename one step, so a copy already kept
    // is never overwritten.
    if (::renameat2(AT_FDCWD, settingsFile_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ctx.Log().Warn().Str("path", target).Msg("Kept the unreadable settings file aside");
      asidePending_ = false;
      return {};
    }
    int err = errno;
    if (err == ENOENT) {  // gone meanwhile: nothing left to keep
      asidePending_ = false;
      return {};
    }
    if (err != EEXIST) {
      auto e = util::Error::FromErrno(fmt::format("rename {}", settingsFile_), err);
      ctx.Log().Error().Err(e).Msg("Failed to keep the unreadable settings file aside");
      return util::Fail(e);
    }
  }
  // After 100 taken names asidePending_ stays true and the next save tries again.
  return util::Failf("rename {}: too many earlier copies kept aside", settingsFile_);
}

// A field is written only from a present, non-empty entry, so an absent entry leaves what the
// record held. SMTP takes its own entry if there is one, else the IMAP value: with email set to pw
// and no smtp-email entry, both sides get pw. A store read error returns at once.
util::Status SettingsService::FillSecrets(const util::Ctx& ctx, types::AccountSettings& account) {
  struct Pair {
    std::string_view kind, smtpKind;
    std::string types::ConnectionSettings::*field;
  };
  for (const Pair& p : {Pair{kPassword, kSMTPPassword, &types::ConnectionSettings::Password},
                        Pair{kToken, kSMTPToken, &types::ConnectionSettings::OAuthRefreshToken}}) {
    auto main = store_->Get(ctx, appIdentifier_, CredentialUser(deviceID_, p.kind, account.Name));
    if (!main) return util::Fail(main.error());
    auto smtp = store_->Get(ctx, appIdentifier_, CredentialUser(deviceID_, p.smtpKind, account.Name));
    if (!smtp) return util::Fail(smtp.error());
    if (*main && !(*main)->empty()) account.IMAPSettings.*p.field = **main;
    if (*smtp && !(*smtp)->empty()) {
      account.SMTPSettings.*p.field = **smtp;
    } else if (*main && !(*main)->empty()) {
      account.SMTPSettings.*p.field = **main;
    }
  }
  return {};
}

// The IMAP secret goes to the account's entry; an SMTP secret that differs
// from it to the SMTP entry beside it, one that equals it removes that
// entry. An empty secret keeps what is stored.
util::Status SettingsService::MoveSecrets(Journal& journal, const types::AccountSettings& account) {
  struct Pair {
    std::string_view kind, smtpKind;
    std::string types::ConnectionSettings::*field;
  };
  for (const Pair& p : {Pair{kPassword, kSMTPPassword, &types::ConnectionSettings::Password},
                        Pair{kToken, kSMTPToken, &types::ConnectionSettings::OAuthRefreshToken}}) {
    // Example: IMAP password imap-a and SMTP smtp-a set email to imap-a and smtp-email to smtp-a;
    // equal tokens set oauth and delete smtp-oauth.
    const std::string& imap = account.IMAPSettings.*p.field;
    const std::string& smtp = account.SMTPSettings.*p.field;
    if (!imap.empty()) {
      if (auto st = journal.Set(CredentialUser(deviceID_, p.kind, account.Name), imap); !st) return st;
    }
    if (smtp.empty()) continue;
    std::string smtpUser = CredentialUser(deviceID_, p.smtpKind, account.Name);
    // An equal SMTP secret removes its own entry, and FillSecrets' fallback then gives the IMAP
    // value back for it.
    if (auto st = smtp == imap ? journal.Delete(smtpUser) : journal.Set(smtpUser, smtp); !st) return st;
  }
  return {};
}

util::Status SettingsService::ReplaceRefreshToken(const util::Ctx& callCtx, std::string_view provider,
                                                  const std::string& old_token, const std::string& new_token) {
  util::Ctx ctx = callCtx.WithLogger(log_);
  // Under the write lock: a save in progress must not write the old token
  // back over the new one after this.
  std::unique_lock write(settingsLock_);
  if (!settings_) settings_ = LoadLocked(ctx);
  if (!settings_->Accounts) return {};
  for (auto& account : *settings_->Accounts) {
    struct Entry {
      std::string_view kind;
      types::ConnectionSettings* conn;
    };
    // Both sides of each account are looked at, but only those whose provider matches.
    for (const Entry& e : {Entry{kToken, &account.IMAPSettings}, Entry{kSMTPToken, &account.SMTPSettings}}) {
      if (e.conn->OAuthProvider != provider) continue;
      std::string user = CredentialUser(deviceID_, e.kind, account.Name);
      auto stored = store_->Get(ctx, appIdentifier_, user);
      if (!stored) return util::Fail(stored.error());
      // Only an entry still holding old_token changes. With one token on both sides only the oauth
      // entry exists, so the SMTP pass finds no smtp-oauth entry and skips, and FillSecrets later
      // gives new_token to both sides.
      if (!*stored || **stored != old_token) continue;
      if (auto st = store_->Set(ctx, appIdentifier_, user, new_token); !st) return st;
      // The held record's copy is updated only where it still carries the old token.
      if (e.conn->OAuthRefreshToken == old_token) e.conn->OAuthRefreshToken = new_token;
      ctx.Log().Info().Str("account", account.Name).Str("entry", user).Msg("Saved the rotated refresh token");
    }
  }
  return {};
}

// All four kinds are deleted; failures are only logged, since the save this follows has already
// succeeded.
void SettingsService::DeleteSecrets(const util::Ctx& ctx, std::string_view account) {
  for (auto kind : {kPassword, kToken, kSMTPPassword, kSMTPToken}) {
    if (auto st = store_->Delete(ctx, appIdentifier_, CredentialUser(deviceID_, kind, account)); !st) {
      ctx.Log().Warn().Err(st.error()).Str("account", std::string(account)).Msg("Failed to delete a removed account's credential");
    }
  }
}

util::Result<types::Settings> SettingsService::GetSettings(const util::Ctx& callCtx) {
  util::Ctx ctx = callCtx.WithLogger(log_);
  return util::LogPanic(ctx, [&]() -> util::Result<types::Settings> {
    {
      std::shared_lock read(settingsLock_);
      if (!settings_) {
        read.unlock();
        // The first load runs once, even when many calls arrive together.
        std::unique_lock write(settingsLock_);
        // Checked again: another caller may have loaded between the unlock and this lock.
        if (!settings_) settings_ = LoadLocked(ctx);
      }
    }
    // settings_ is never reset once set, so it is present under this lock.
    std::shared_lock read(settingsLock_);
    // A copy, so the secrets filled in below never enter settings_.
    types::Settings out = *settings_;
    if (out.Accounts) {
      for (auto& account : *out.Accounts) {
        if (auto st = FillSecrets(ctx, account); !st) {
          return util::Fail(util::Error::Wrapf(st.error(), "failed to read the credentials of account {}",
                                               util::Quote(account.Name)));
        }
      }
    }
    return out;
  });
}

util::Status SettingsService::PutSettings(const util::Ctx& callCtx, types::Settings settings) {
  util::Ctx ctx = callCtx.WithLogger(log_);
  return util::LogPanic(ctx, [&]() -> util::Status {
    std::unique_lock write(settingsLock_);
    // Applied first: the file, the held record and the event all carry the defaulted record.
    settings.ApplyDefaults();

    // Names key the account objects and the credential entries.
    std::set<std::string, std::less<>> names;
    if (settings.Accounts) {
      for (const auto& a : *settings.Accounts) {
        if (!names.insert(a.Name).second) {
          return util::Failf("account name {} is used by more than one account", util::Quote(a.Name));
        }
      }
    }

    // The earlier record tells which accounts this save removes.
    if (!settings_) settings_ = LoadLocked(ctx);
    // A file that could not be set aside when it was loaded is retried here; writing the new file
    // would otherwise destroy it.
    if (asidePending_) {
      if (auto st = KeepAsideLocked(ctx); !st) {
        return util::Fail(util::Error::Wrap(st.error(), "the unreadable settings file is in the way"));
      }
    }

    // file is the copy written to disk without secrets; settings keeps them and becomes the held
    // record and the event's payload.
    types::Settings file = settings;
    Journal journal(*this, ctx);
    if (file.Accounts) {
      for (auto& a : *file.Accounts) {
        if (auto st = MoveSecrets(journal, a); !st) {
          journal.Rollback();
          return util::Fail(util::Error::Wrapf(st.error(), "failed to save the credentials of account {}",
                                               util::Quote(a.Name)));
        }
        for (auto* c : {&a.IMAPSettings, &a.SMTPSettings}) {
          c->Password.clear();
          c->OAuthRefreshToken.clear();
        }
      }
    }
    if (auto st = platform::WriteFileAtomic(settingsFile_, types::ToJSONText(file), 0644); !st) {
      journal.Rollback();
      return util::Fail(util::Error::Wrap(st.error(), "failed to write settings file"));
    }

    // Only after the file write, so a failed save never loses a removed account's secrets; names
    // holds every account of the new record.
    if (settings_->Accounts) {
      for (const auto& old : *settings_->Accounts) {
        if (!names.contains(old.Name)) DeleteSecrets(ctx, old.Name);
      }
    }
    settings_ = std::move(settings);
    // Sent and run with the write lock still held, so no GetSettings can return until the event
    // and every callback have finished.
    if (host_.SendSettingsChangedEvent) host_.SendSettingsChangedEvent(*settings_);
    for (const auto& cb : onPutSettingsCallbacks_) {
      // A callback's error becomes a panic after the record was already saved and the event sent;
      // LogPanic logs it and throws it on.
      if (auto st = cb(ctx, *settings_); !st) util::Panicf("put setting callback error: {}", st.error().Message());
    }
    return {};
  });
}

}  // namespace services
