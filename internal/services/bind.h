// The settings service's page-facing methods; the other services register
// theirs beside their own code (RegisterAppService, RegisterAccountsService,
// RegisterEmailsService, RegisterContactsService).
#pragma once

#include "internal/services/dispatcher.h"
#include "internal/services/settings.h"

namespace services {

void RegisterSettingsService(Dispatcher& d, SettingsService& s);

}  // namespace services
