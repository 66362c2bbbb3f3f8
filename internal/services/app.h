// The application service: the build version, the settings event to every
// window and the cache statistics. The windows, dialogs, links, restart and
// updates of this service join it with the rest of the service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/caches/caches.h"
#include "internal/types/cachestats.h"
#include "internal/types/settings.h"
#include "internal/util/window.h"

namespace services {

class AppService {
 public:
  AppService(const util::Logger& log, int64_t version);

  // Completes the service once the shell and the cache store exist.
  void Bootstrap(util::WindowShell* app, std::shared_ptr<caches::Caches> caches, std::string cacheDir);
  // Keeps the device identifier the settings service made or read.
  void SetDeviceID(const std::string& deviceID);

  // Declares the event names to the page's models; the list is empty.
  std::vector<std::string> GetEventNames() const { return {}; }
  // "2." and the version number ("2.260115143610").
  std::string GetCurrentVersion() const;
  util::Result<types::CacheStats> GetCacheStats(const util::Ctx& ctx);
  // "SettingsChangedEvent" with the record to every window.
  void SendSettingsChangedEvent(const types::Settings& settings);

  const int64_t AppVersion;
  std::string DeviceID;

 private:
  util::Logger log_;
  std::mutex lock_;
  util::WindowShell* app_ = nullptr;
  std::shared_ptr<caches::Caches> caches_;
  std::string cacheDir_;
};

std::unique_ptr<AppService> NewAppService(const util::Logger& log, int64_t version);

}  // namespace services
