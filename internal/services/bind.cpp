/*
 * Binds the settings service's GetSettings and PutSettings under their bridge names on a
 * dispatcher.
 */
#include "internal/services/bind.h"

namespace services {

void RegisterSettingsService(Dispatcher& d, SettingsService& s) {
  d.Bind("SettingsService.GetSettings", &s, &SettingsService::GetSettings);
  d.Bind("SettingsService.PutSettings", &s, &SettingsService::PutSettings);
}

}  // namespace services
