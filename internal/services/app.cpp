/*
 * Backs the calls the windows make into the app. It opens and tracks the meta, settings, send and
 * debug windows, opens links (local files only when this process saved them), sends usage events
 * only with consent, finds, downloads, checks and installs updates, and restarts by spawning its
 * own command line. Window, dialog and cache calls use the shell and caches that Bootstrap stores,
 * so Bootstrap comes first. lock_ guards the shell and the window slots. stateMu_ guards the
 * device ID, the settings source and the set of saved files. RegisterAppService exposes a subset
 * of the methods to the dispatcher under "AppService.<name>".
 */
#include "internal/services/app.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/panic.h"
#include "internal/services/dispatcher.h"
#include "internal/services/service.h"
#include "internal/types/errors.h"
#include "internal/services/update.h"
#include "internal/util/browser.h"

// Passed to posix_spawn so the restarted process inherits this process's environment.
extern char** environ;

namespace services {

namespace fs = std::filesystem;

namespace {

// Name of the event that SendSettingsChangedEvent emits, with the whole settings as its JSON
// payload.
constexpr std::string_view kSettingsChangedEvent = "SettingsChangedEvent";

// argv of this process, NUL-separated in /proc.
std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each NUL ends one argument. For "a\0b\0", the trailing NUL moves start to the size and the
  // loop stops with ["a","b"], with no empty last entry. An empty or unreadable file gives an
  // empty vector.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Empty values are left out, so the window's query holds only the keys that were set.
void AddKey(util::Values& q, const char* key, const std::string& value) {
  if (!value.empty()) q[key] = {value};
}
// A UID of 0 means no message, so no "uid" key is added.
void AddUID(util::Values& q, imap::UID uid) {
  if (uid > 0) q["uid"] = {std::to_string(uid)};
}

// weakly_canonical resolves symlinks and dot segments even when the tail does not exist. Any error
// yields "", which RememberSavedFile skips and OpenLink refuses.
std::string Canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? std::string() : c.string();
}

}  // namespace

// The argv pointers point into args, which outlive the call, and the array ends with the nullptr
// that exec needs. posix_spawn returns its error code rather than setting errno, so rc goes to
// FromErrno. The child is never waited on.
util::Status StartProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return util::Fail(util::Error::FromErrno(fmt::format("start {}", path), rc));
  return {};
}

AppService::AppService(const util::Logger& log, int64_t appVersion, AppServiceOptions opts)
    : AppVersion(appVersion), log_(NewServiceLogger(log, kComponentApp)), opts_(std::move(opts)) {
  // Resolved now: after an update replaced the file, /proc/self/exe names
  // the deleted old one, and argv[0] may be relative to a directory the
  // program no longer stands in.
  if (opts_.Args.empty()) opts_.Args = OwnCommandLine();
  // An absolute argv[0] is used as given; otherwise the /proc/self/exe link is read. When both
  // fail, Executable stays empty, and RestartApp and DoUpdate refuse to act.
  if (opts_.Executable.empty()) {
    if (!opts_.Args.empty() && fs::path(opts_.Args[0]).is_absolute()) {
      opts_.Executable = opts_.Args[0];
    } else {
      std::error_code ec;
      fs::path self = fs::read_symlink("/proc/self/exe", ec);
      if (!ec) opts_.Executable = self.string();
    }
  }
  // Each hook left unset gets its real default. std::_Exit ends the process without destructors or
  // atexit handlers.
  if (!opts_.Spawn) opts_.Spawn = StartProcess;
  if (opts_.UpdatePublicKey.empty()) opts_.UpdatePublicKey = BuiltInUpdatePublicKey();
  if (!opts_.Exit) opts_.Exit = [](int code) { std::_Exit(code); };
}

std::unique_ptr<AppService> NewAppService(const util::Logger& log, int64_t appVersion, AppServiceOptions opts) {
  return std::make_unique<AppService>(log, appVersion, std::move(opts));
}

// Stored under lock_ because SendSettingsChangedEvent and the window methods read app_ under the
// same lock.
void AppService::Bootstrap(util::WindowShell& app, std::shared_ptr<caches::Caches> caches, std::string cacheDir) {
  std::lock_guard l(lock_);
  app_ = &app;
  caches_ = std::move(caches);
  cacheDir_ = std::move(cacheDir);
}

void AppService::SetDeviceID(const std::string& deviceID) {
  std::lock_guard l(stateMu_);
  deviceID_ = deviceID;
}

std::string AppService::DeviceID() const {
  std::lock_guard l(stateMu_);
  return deviceID_;
}

void AppService::SetSettingsSource(SettingsSource source) {
  std::lock_guard l(stateMu_);
  settingsSource_ = std::move(source);
}

// The closed flag is shared between the closing callback and the returned Tracked. OpenOneInstance
// and OpenSendWindow read it to tell a closed window from a live one.
AppService::Tracked AppService::Track(std::shared_ptr<util::Window> w) {
  Tracked t{std::move(w), std::make_shared<std::atomic<bool>>(false)};
  // Runs on the user-interface thread: a flag, never this service's lock.
  t.window->OnClosing([closed = t.closed] { closed->store(true); });
  return t;
}

// Called with lock_ held, and handles three cases. A live window still on a screen is shown and
// focused, and no new window is made. A closed window, or one with no screen, is logged with
// destroyedMessage and dropped. After that, or with an empty slot, a new window is made and
// tracked. A GetScreen error panics.
void AppService::OpenOneInstance(const util::Ctx& ctx, std::optional<Tracked>& slot, const util::WindowOptions& kind,
                                 std::string_view destroyedMessage) {
  if (slot && !slot->closed->load()) {
    auto screen = slot->window->GetScreen();
    if (!screen) util::Panicf("failed to get window screeen: {}", screen.error().Message());
    if (*screen) {
      slot->window->Show();
      // The focus runs on the user-interface thread and waits at most FocusTimeout. A failure is
      // only logged, and cancel frees the timer either way.
      auto [fctx, cancel] = ctx.WithTimeout(opts_.FocusTimeout);
      if (auto st = app_->InvokeSync(fctx, [w = slot->window] { w->Focus(); }); !st) {
        ctx.Log().Warn().Err(st.error()).Msg("Failed to focus window");
      }
      cancel();
      return;
    }
  }
  if (slot) {
    ctx.Log().Warn().Msg(destroyedMessage);
    slot.reset();
  }
  slot = Track(util::MakeWindow(ctx, *app_, kind));
}

// lock_ is held across the check and the creation, so two calls at once cannot both make a meta
// window.
void AppService::OpenMetaWindow(const util::Ctx& ctx) {
  RunMethod(ctx, log_, [&](const util::Ctx& mctx) {
    std::lock_guard l(lock_);
    OpenOneInstance(mctx, metaWindow_, {.Title = "Morvane v2 Meta", .App = "meta", .CompactTitleBar = true},
                    "Meta window has been destroted, re-creating");
  });
}

void AppService::OpenSettingsWindow(const util::Ctx& ctx) {
  RunMethod(ctx, log_, [&](const util::Ctx& mctx) {
    std::lock_guard l(lock_);
    OpenOneInstance(mctx, settingsWindow_,
                    {.Title = "Morvane v2 Settings", .App = "settings", .CompactTitleBar = true},
                    "Settings window has been destroted, re-creating");
  });
}

// Any number of send windows may be open. The query is built before taking lock_, because only the
// list needs it.
void AppService::OpenSendWindow(const util::Ctx& ctx, OpenSendWindowOptions opts) {
  RunMethod(ctx, log_, [&](const util::Ctx& mctx) {
    util::Values q;
    AddKey(q, "mode", opts.Mode);
    AddKey(q, "accountName", opts.AccountName);
    AddKey(q, "folderName", opts.FolderName);
    AddUID(q, opts.UID);
    std::lock_guard l(lock_);
    // Closed compose windows are dropped here, so none is held for good.
    std::erase_if(sendWindows_, [](const Tracked& t) { return t.closed->load(); });
    sendWindows_.push_back(Track(util::MakeWindow(
        mctx, *app_, {.Title = "Morvane v2 Send", .App = "send", .CompactTitleBar = true, .Query = std::move(q)})));
  });
}

// Neither tracked nor locked, so each call opens another debug window.
void AppService::OpenDebugWindow(const util::Ctx& ctx, OpenDebugWindowOptions opts) {
  util::Values q;
  AddKey(q, "accountName", opts.AccountName);
  AddKey(q, "folderName", opts.FolderName);
  AddUID(q, opts.UID);
  util::MakeWindow(ctx, *app_,
                   {.Title = "Morvane v2 Debugger", .App = "debug", .CompactTitleBar = true, .Query = std::move(q)});
}

void AppService::SendSettingsChangedEvent(const types::Settings& settings) {
  std::lock_guard l(lock_);
  if (!app_) return;  // no window yet to tell
  app_->EmitEvent(kSettingsChangedEvent, types::ToJSON(settings));
}

// A cancelled dialog returns an empty path, which is returned and not remembered. A dialog error
// panics.
std::string AppService::OpenSaveFileDialog(const types::BodyPart& part) {
  auto path = app_->SaveFileDialog(
      {.CanCreateDirectories = true, .Directory = "Downloads", .Filename = part.Description});
  if (!path) util::Panicf("{}", path.error().Message());
  if (!path->empty()) RememberSavedFile(*path);
  return *path;
}

// Stored in canonical form so that OpenLink compares like with like.
void AppService::RememberSavedFile(const std::string& path) {
  std::string c = Canonical(path);
  if (c.empty()) return;
  std::lock_guard l(stateMu_);
  savedFiles_.insert(std::move(c));
}

std::vector<std::string> AppService::OpenOpenFilesDialog() {
  auto paths = app_->OpenFilesDialog({.CanChooseFiles = true,
                                      .CanChooseDirectories = false,
                                      .AllowsMultipleSelection = true,
                                      .CanCreateDirectories = true});
  if (!paths) util::Panicf("{}", paths.error().Message());
  return *paths;
}

util::Status AppService::OpenLink(std::string link) {
  // A page shows mail: a link from a message must not open an arbitrary
  // local file or program. Web and mail addresses go to the browser, local
  // files only when this process saved them (an attachment the user just
  // downloaded).
  auto target = util::BrowserTarget(link);
  if (!target) return util::Fail(target.error());
  // The link as passed must canonicalize to a path that RememberSavedFile recorded. One that
  // cannot be resolved gives "" and is refused.
  if (target->starts_with("file:")) {
    std::lock_guard l(stateMu_);
    std::string c = Canonical(link);
    if (c.empty() || !savedFiles_.contains(c)) {
      return util::Failf("refusing to open {}: only files saved by this program can be opened", link);
    }
  }
  return util::OpenInBrowser(link);
}

util::Result<types::CacheStats> AppService::GetCacheStats(const util::Ctx& ctx) { return caches_->GetStats(ctx); }

// A failed delete is only logged. The restart happens anyway.
void AppService::ClearCacheAndRestart(const util::Ctx& ctx) {
  if (auto st = caches_->CloseAndDelete(); !st) {
    ctx.Log().Error().Err(st.error()).Msg("Failed to close and delete caches database");
  }
  RestartApp();
}

// The new process is spawned before this one exits with code 0. When Args is empty, the executable
// path alone becomes argv[0]. Any spawn failure panics.
void AppService::RestartApp() {
  log_.Info().Msg("Restarting Morvane...");
  if (opts_.Executable.empty()) {
    util::Panicf("cannot get path to binary {:?} (launch with absolute path): {}",
                 opts_.Args.empty() ? std::string() : opts_.Args[0], "the running executable was not found");
  }
  std::vector<std::string> args = opts_.Args;
  if (args.empty()) args.push_back(opts_.Executable);
  if (auto st = opts_.Spawn(opts_.Executable, args); !st) util::Panicf("{}", st.error().Message());
  opts_.Exit(0);
}

// For example, AppVersion 57 gives "2.57".
std::string AppService::GetCurrentVersion() const { return fmt::format("2.{}", AppVersion); }

// The source and device ID are copied under stateMu_ and the lock is released before the settings
// read and the network send. With no source set, unreadable settings or sharing turned off, the
// call returns success and sends nothing.
util::Status AppService::TrackAnalytics(const util::Ctx& ctx, std::string event, std::map<std::string, types::JSON> data) {
  return RunMethod(ctx, log_.With("method", "TrackAnalytics"), [&](const util::Ctx& mctx) -> util::Status {
    SettingsSource source;
    std::string deviceID;
    {
      std::lock_guard l(stateMu_);
      source = settingsSource_;
      deviceID = deviceID_;
    }
    // Usage events leave only with the user's consent; when it cannot be
    // read, the answer is no.
    if (!source) return {};
    auto settings = source(mctx);
    if (!settings) {
      mctx.Log().Warn().Err(settings.error()).Msg("Not sending usage event: settings unreadable");
      return {};
    }
    if (!settings->System.ShareCrashAnalytics) return {};
    types::JSON obj = types::JSON::object();
    for (auto& [k, v] : data) obj[k] = std::move(v);
    return backend::SendAnalytics(mctx, opts_.Backend, deviceID, event, obj);
  });
}

// The first entry that matches OS and Arch decides, unless it is older. With AppVersion 10 and
// matching entries 9 then 12, the 9 is logged as older and 12 is returned. An equal version
// returns an empty optional. No usable entry logs an error and also returns an empty optional, not
// a failure.
util::Result<std::optional<backend::Version>> AppService::GetUpdate(const util::Ctx& ctx) {
  auto versions = backend::GetVersions(ctx, opts_.Backend);
  if (!versions) return util::Fail(util::Error::Wrap(versions.error(), "failed to get versions from backend"));
  for (const auto& v : *versions) {
    if (v.OS != opts_.OS || v.Arch != opts_.Arch) continue;
    if (v.Version == AppVersion) {
      ctx.Log().Debug().Int("version", v.Version).Msg("Latest version is our version, no update needed");
      return std::optional<backend::Version>();
    }
    if (v.Version > AppVersion) {
      ctx.Log().Info().Int("version", v.Version).Int("version_current", AppVersion).Msg("New version found");
      return v;
    }
    ctx.Log().Warn().Int("version", v.Version).Int("version_current", AppVersion).Msg("Backend has an older latest version");
  }
  ctx.Log().Error().Str("go_os", opts_.OS).Str("go_arch", opts_.Arch).Msg("No app versions found!");
  return std::optional<backend::Version>();
}

util::Result<std::optional<backend::Version>> AppService::CheckUpdate(const util::Ctx& ctx) {
  return RunMethod(ctx, log_.With("method", "CheckUpdate"),
                   [&](const util::Ctx& mctx) -> util::Result<std::optional<backend::Version>> {
                     auto got = GetUpdate(mctx);
                     if (!got) return util::Fail(types::WrapInternalError(got.error()));
                     return got;
                   });
}

// The exchange sets the flag and returns its old value, so a second call fails at once. Done
// clears the flag on every return below.
util::Status AppService::DoUpdate(const util::Ctx& ctx) {
  return RunMethod(ctx, log_.With("method", "DoUpdate"), [&](const util::Ctx& mctx) -> util::Status {
    // Two updates at once would race for the executable's path.
    if (updating_.exchange(true)) return util::Failf("an update is already running");
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{updating_};

    // An update replaces the program: the file must carry the maker's
    // signature, not only a digest from the same server that serves it.
    if (opts_.UpdatePublicKey.empty()) {
      return util::Failf("updates are refused: this build has no update signing key configured");
    }
    auto release = GetUpdate(mctx);
    if (!release) return util::Fail(release.error());
    if (!*release) return util::Failf("no update found");
    const backend::Version& v = **release;

    // Plain http is accepted only when AllowLoopbackDownloads is set; any other scheme is refused
    // before downloading.
    bool https = v.Link.starts_with("https://");
    if (!https && !(opts_.AllowLoopbackDownloads && v.Link.starts_with("http://"))) {
      return util::Failf("refusing to download update from {:?}: https only", v.Link);
    }
    util::HTTPClient client{.ConnectTimeout = std::chrono::seconds(30),
                            .Timeout = std::chrono::seconds(300),
                            .MaxBodyBytes = opts_.MaxUpdateBytes,
                            .MaxRedirects = 5};
    util::HTTPResult res = util::MakeHTTPRequest(mctx, client, {.URL = v.Link});
    // Checked in this order: no response at all, then a status other than 200, then an error that
    // came with a response.
    if (!res.Response) {
      return util::Fail(types::WrapInternalError(util::Error::Wrap(res.Err, "failed to download update")));
    }
    if (res.Response->StatusCode != 200) return util::Failf("download failed with status: {}", res.Response->StatusCode);
    // Cut short or over the cap: never checked, never installed.
    if (res.Err) return util::Fail(types::WrapInternalError(util::Error::Wrap(res.Err, "failed to download update")));

    // The hex digest must equal SHA256Sum exactly, as a string.
    std::string sum = SHA256Hex(res.Body);
    if (sum != v.SHA256Sum) return util::Failf("SHA256 verification failed: expected {}, got {}", v.SHA256Sum, sum);

    // The detached signature sits beside the file: "<link>.sig".
    std::string sigURL = v.Link;
    sigURL.insert(std::min(sigURL.find_first_of("?#"), sigURL.size()), ".sig");
    util::HTTPClient sigClient = client;
    // The signature download reuses the update's timeouts and redirects but is capped at 4096
    // bytes.
    sigClient.MaxBodyBytes = 4096;
    util::HTTPResult sig = util::MakeHTTPRequest(mctx, sigClient, {.URL = sigURL});
    if (sig.Err) return util::Fail(util::Error::Wrap(sig.Err, "failed to download update signature"));
    if (auto st = VerifyUpdateSignature(opts_.UpdatePublicKey, res.Body, sig.Body); !st) return st;
    mctx.Log().Info().Str("sha256", sum).Msg("Update downloaded and verified successfully");

    if (opts_.Executable.empty()) {
      return util::Failf("cannot find executable to update: the running executable was not found");
    }
    // Checked only after the download and verification, just before the file would be replaced.
    if (app_ && app_->IsDebugMode()) return util::Failf("refusing to self update in debug mode");

    mctx.Log().Info().Str("current_path", opts_.Executable).Msg("Applying update");
    if (auto st = ReplaceExecutable(opts_.Executable, res.Body); !st) {
      mctx.Log().Error().Err(st.error()).Msg("Error applying update");
      return st;
    }
    // A missing "<executable>.old" (ENOENT) is not an error. Any other removal failure is logged,
    // and the update still returns success.
    const std::string old = opts_.Executable + ".old";
    if (unlink(old.c_str()) != 0 && errno != ENOENT) {
      mctx.Log().Error().Err(util::Error::FromErrno("remove " + old, errno)).Msg("Failed to remove old app path");
    }
    return {};
  });
}

// Each name maps to one method. Bootstrap, the dialogs, the device ID, the settings source and
// SendSettingsChangedEvent are not reachable through the dispatcher.
void RegisterAppService(Dispatcher& d, AppService& svc) {
  d.Bind("AppService.GetEventNames", &svc, &AppService::GetEventNames);
  d.Bind("AppService.OpenLink", &svc, &AppService::OpenLink);
  d.Bind("AppService.GetCacheStats", &svc, &AppService::GetCacheStats);
  d.Bind("AppService.ClearCacheAndRestart", &svc, &AppService::ClearCacheAndRestart);
  d.Bind("AppService.OpenSendWindow", &svc, &AppService::OpenSendWindow);
  d.Bind("AppService.OpenMetaWindow", &svc, &AppService::OpenMetaWindow);
  d.Bind("AppService.OpenSettingsWindow", &svc, &AppService::OpenSettingsWindow);
  d.Bind("AppService.OpenDebugWindow", &svc, &AppService::OpenDebugWindow);
  d.Bind("AppService.TrackAnalytics", &svc, &AppService::TrackAnalytics);
  d.Bind("AppService.GetCurrentVersion", &svc, &AppService::GetCurrentVersion);
  d.Bind("AppService.CheckUpdate", &svc, &AppService::CheckUpdate);
  d.Bind("AppService.DoUpdate", &svc, &AppService::DoUpdate);
  d.Bind("AppService.RestartApp", &svc, &AppService::RestartApp);
}

}  // namespace services
