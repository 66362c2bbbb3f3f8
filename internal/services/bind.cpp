#include "internal/services/bind.h"

namespace services {

void BindAppService(Dispatcher& d, AppService* s) {
  d.Bind("AppService.GetEventNames", s, &AppService::GetEventNames);
  d.Bind("AppService.GetCurrentVersion", s, &AppService::GetCurrentVersion);
  d.Bind("AppService.GetCacheStats", s, &AppService::GetCacheStats);
}

void BindSettingsService(Dispatcher& d, SettingsService* s) {
  d.Bind("SettingsService.GetSettings", s, &SettingsService::GetSettings);
  d.Bind("SettingsService.PutSettings", s, &SettingsService::PutSettings);
}

}  // namespace services
