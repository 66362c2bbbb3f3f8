// The application service: what concerns the program as a whole rather than
// mail. Secondary windows with their one-instance rules, the file dialogs
// for the e-mail service, the settings event to every window, links opened
// in the browser, the cache database's statistics and clearing, the running
// version, the update check against the maker's backend, restarts and usage
// events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/backend/backend.h"
#include "internal/caches/caches.h"
#include "internal/types/email.h"
#include "internal/types/json.h"
#include "internal/types/settings.h"
#include "internal/util/window.h"

namespace services {

class Dispatcher;

struct OpenSendWindowOptions {
  std::string Mode{};
  types::AccountName AccountName{};
  types::FolderName FolderName{};
  imap::UID UID = 0;
};
constexpr auto JSONFields(std::type_identity<OpenSendWindowOptions>) {
  using namespace types::jsonfield;
  using C = OpenSendWindowOptions;
  return Fields_("OpenSendWindowOptions", OmitEmpty("mode", &C::Mode), OmitEmpty("accountName", &C::AccountName),
                 OmitEmpty("folderName", &C::FolderName), OmitEmpty("uid", &C::UID));
}

struct OpenDebugWindowOptions {
  types::AccountName AccountName{};
  types::FolderName FolderName{};
  imap::UID UID = 0;
};
constexpr auto JSONFields(std::type_identity<OpenDebugWindowOptions>) {
  using namespace types::jsonfield;
  using C = OpenDebugWindowOptions;
  return Fields_("OpenDebugWindowOptions", OmitEmpty("accountName", &C::AccountName),
                 OmitEmpty("folderName", &C::FolderName), OmitEmpty("uid", &C::UID));
}

// Reads the current settings (the settings service's GetSettings).
using SettingsSource = std::function<util::Result<types::Settings>(const util::Ctx&)>;

struct AppServiceOptions {
  backend::Client Backend = backend::Default();
  // The platform names a release must carry to be ours.
  std::string OS{util::RuntimeOS()};
  std::string Arch{util::RuntimeArch()};
  // The program and its arguments for a restart, resolved when the service
  // is made; empty: this process's executable and command line.
  std::string Executable{};
  std::vector<std::string> Args{};
  // Starts the new instance (no shell, not waited for); empty: posix_spawn.
  std::function<util::Status(const std::string& path, const std::vector<std::string>& args)> Spawn{};
  // Ends this process; empty: std::_Exit. A test's replacement returns.
  std::function<void(int code)> Exit{};
  // The Ed25519 key update files must be signed with (hexadecimal); empty:
  // every update is refused.
  std::string UpdatePublicKey{};
  size_t MaxUpdateBytes = size_t(256) << 20;
  // Tests serve updates from 127.0.0.1 over plain http; otherwise https only.
  bool AllowLoopbackDownloads = false;
  // How long a request to focus a window waits for the user-interface thread.
  std::chrono::milliseconds FocusTimeout{5000};
};

class AppService {
 public:
  AppService(const util::Logger& log, int64_t appVersion, AppServiceOptions opts = {});

  // Completes the service at the end of start-up, before any page call.
  void Bootstrap(util::WindowShell& app, std::shared_ptr<caches::Caches> caches, std::string cacheDir);
  // The settings service hands over the device identifier.
  void SetDeviceID(const std::string& deviceID);
  // Where TrackAnalytics reads the user's consent; unset: nothing is sent.
  void SetSettingsSource(SettingsSource source);

  std::vector<std::string> GetEventNames() { return {}; }
  util::Status OpenLink(std::string link);
  util::Result<types::CacheStats> GetCacheStats(const util::Ctx& ctx);
  void ClearCacheAndRestart(const util::Ctx& ctx);
  void OpenSendWindow(const util::Ctx& ctx, OpenSendWindowOptions opts);
  void OpenMetaWindow(const util::Ctx& ctx);
  void OpenSettingsWindow(const util::Ctx& ctx);
  void OpenDebugWindow(const util::Ctx& ctx, OpenDebugWindowOptions opts);
  void SendSettingsChangedEvent(const types::Settings& settings);
  std::string OpenSaveFileDialog(const types::BodyPart& part);
  // A file this program saved where the user chose: OpenLink may open it.
  void RememberSavedFile(const std::string& path);
  std::vector<std::string> OpenOpenFilesDialog();
  util::Status TrackAnalytics(const util::Ctx& ctx, std::string event, std::map<std::string, types::JSON> data);
  std::string GetCurrentVersion() const;
  util::Result<std::optional<backend::Version>> CheckUpdate(const util::Ctx& ctx);
  util::Status DoUpdate(const util::Ctx& ctx);
  void RestartApp();

  const int64_t AppVersion;
  std::string DeviceID() const;

 private:
  // A window and whether the user closed it (set on the user-interface
  // thread without any lock of this service).
  struct Tracked {
    std::shared_ptr<util::Window> window;
    std::shared_ptr<std::atomic<bool>> closed;
  };
  Tracked Track(std::shared_ptr<util::Window> w);
  void OpenOneInstance(const util::Ctx& ctx, std::optional<Tracked>& slot, const util::WindowOptions& kind,
                       std::string_view destroyedMessage);
  util::Result<std::optional<backend::Version>> GetUpdate(const util::Ctx& ctx);

  util::Logger log_;
  AppServiceOptions opts_;

  std::mutex lock_;  // the window references and the settings event
  util::WindowShell* app_ = nullptr;
  std::shared_ptr<caches::Caches> caches_;
  std::string cacheDir_;
  std::optional<Tracked> settingsWindow_, metaWindow_;
  std::vector<Tracked> sendWindows_;

  mutable std::mutex stateMu_;  // device identifier, settings source, saved files
  std::string deviceID_;
  SettingsSource settingsSource_;
  std::set<std::string> savedFiles_;

  std::atomic<bool> updating_ = false;
};

std::unique_ptr<AppService> NewAppService(const util::Logger& log, int64_t appVersion, AppServiceOptions opts = {});

// Binds the methods the page calls.
void RegisterAppService(Dispatcher& d, AppService& svc);

// Starts path with args (args[0] included) without a shell, with this
// process's environment and standard streams, and does not wait for it.
util::Status StartProcess(const std::string& path, const std::vector<std::string>& args);

}  // namespace services
