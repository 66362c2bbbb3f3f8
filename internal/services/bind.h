// One function per service binds its page-facing methods to the dispatcher;
// the application object calls them in the services' order.
#pragma once

#include "internal/services/app.h"
#include "internal/services/dispatcher.h"
#include "internal/services/settings.h"

namespace services {

void BindAppService(Dispatcher& d, AppService* s);
void BindSettingsService(Dispatcher& d, SettingsService* s);

}  // namespace services
