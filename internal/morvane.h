// The application object: the cache store, the services bound to the
// bridge, and the window shell that serves the page, built once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/ctx.h"
#include "core/error.h"
#include "core/log.h"
#include "internal/caches/caches.h"
#include "internal/platform/httpshell.h"
#include "internal/platform/shell.h"
#include "internal/platform/webfiles.h"
#include "internal/services/accounts.h"
#include "internal/services/app.h"
#include "internal/services/contacts.h"
#include "internal/services/emails_service.h"
#include "internal/services/dispatcher.h"
#include "internal/services/secrets.h"
#include "internal/services/settings.h"

namespace internal {

inline constexpr std::string_view kAppName = "Morvane v2";

// The shell the application runs in, made with the page's files and the
// bridge's call function.
using ShellFactory =
    std::function<std::unique_ptr<platform::ShellApp>(const platform::WebFiles* files, platform::BridgeCall call)>;

struct MorvaneOptions {
  // Null: the shell of this machine (DefaultShell).
  ShellFactory Shell{};
  // For the settings service (tests give a private credential store).
  services::SettingsServiceOptions Settings{};
};

class Morvane {
 public:
  Morvane() = default;
  Morvane(const Morvane&) = delete;
  Morvane& operator=(const Morvane&) = delete;
  // The shell goes first: no bridge call may reach a service being torn down.
  ~Morvane() { App.reset(); }

  // Opens the main window and runs the shell's event loop until the
  // application quits; the error is the one the loop ended with.
  util::Status Run();

  util::Logger log;
  // The context of every bridge call: cancelled when quitting starts, so
  // that running calls end before the caches close.
  util::Ctx Calls;
  util::CancelFunc CancelCalls;
  // Where a call cancelled by the quit finishes what it must not leave half
  // done (a send removes the Sent copy of mail that never left): cancelled
  // where the quit stops waiting for the calls, before the caches close.
  util::Ctx Cleanup;
  util::CancelFunc CancelCleanup;
  std::unique_ptr<platform::ShellApp> App;
  std::shared_ptr<caches::Caches> Caches;
  std::unique_ptr<services::AppService> AppService;
  std::unique_ptr<services::SettingsService> SettingsService;
  std::unique_ptr<services::AccountsService> AccountsService;

  // The bridge: secret handles and the dispatcher the shell calls, and the
  // shell as the services see it (events leave with secrets concealed).
  std::shared_ptr<services::SecretHandles> Secrets;
  std::unique_ptr<services::Dispatcher> Dispatcher;
  std::unique_ptr<services::ConcealingShell> ServiceShell;

  // These use the shell as the services see it, so they go before it.
  std::unique_ptr<services::EmailsService> EmailsService;
  std::unique_ptr<services::ContactsService> ContactsService;

 private:
  // The start's early dials (Run); joined when quitting starts.
  std::jthread earlyDials_;
};

// Builds the application object. Failures below it are panics: the
// program cannot run without its directories or its cache.
std::unique_ptr<Morvane> NewMorvaneApp(const util::Logger& log, const platform::WebFiles* files, int64_t version,
                                       MorvaneOptions opts = {});

// Whether the loopback HTTP shell serves the windows: MORVANE_DEBUG_HTTP_SHELL
// is set, or there is no display.
bool UseHTTPShell();

// The shell of this machine: the desktop window shell on a display, else
// the loopback HTTP shell (it quits on SIGINT and SIGTERM;
// MORVANE_DEBUG_HTTP_SHELL_DIALOGS names a JSON file whose array answers the
// file dialogs in order). A build configured with MORVANE_SHELL_DEBUG runs
// the desktop shell in its debug mode.
std::unique_ptr<platform::ShellApp> DefaultShell(const platform::WebFiles* files, platform::BridgeCall call);

}  // namespace internal
