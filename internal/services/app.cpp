#include "internal/services/app.h"

#include <fmt/format.h>

#include "internal/services/service.h"
#include "internal/types/json.h"

namespace services {

AppService::AppService(const util::Logger& log, int64_t version)
    : AppVersion(version), log_(NewServiceLogger(log, kComponentApp)) {}

std::unique_ptr<AppService> NewAppService(const util::Logger& log, int64_t version) {
  return std::make_unique<AppService>(log, version);
}

void AppService::Bootstrap(util::WindowShell* app, std::shared_ptr<caches::Caches> caches, std::string cacheDir) {
  std::lock_guard lock(lock_);
  app_ = app;
  caches_ = std::move(caches);
  cacheDir_ = std::move(cacheDir);
}

void AppService::SetDeviceID(const std::string& deviceID) { DeviceID = deviceID; }

std::string AppService::GetCurrentVersion() const { return fmt::format("2.{}", AppVersion); }

util::Result<types::CacheStats> AppService::GetCacheStats(const util::Ctx& ctx) {
  if (!caches_) return util::Fail(util::Error("the cache store is not open"));
  return caches_->GetStats(ctx);
}

void AppService::SendSettingsChangedEvent(const types::Settings& settings) {
  std::lock_guard lock(lock_);
  // Saves made before the shell exists (none at start) reach no window.
  if (!app_) return;
  app_->EmitEvent("SettingsChangedEvent", types::ToJSON(settings));
}

}  // namespace services
