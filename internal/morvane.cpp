/*
 * Builds the application object and runs it. NewMorvaneApp creates the services in dependency
 * order, registers them with the bridge dispatcher, and hooks the shell's quit so that bridge
 * calls are cancelled and the caches closed at shutdown. Run opens the main window, starts the
 * accounts' early dials on a thread and blocks in the shell's event loop. DefaultShell chooses
 * between the desktop window shell and a loopback HTTP shell from the environment.
 */
#include "internal/morvane.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "core/panic.h"
#include "internal/constants/constants.h"
#include "internal/platform/gtkshell_module.h"
#include "internal/services/bind.h"
#include "internal/util/browser.h"
#include "internal/util/window.h"

namespace internal {

bool UseHTTPShell() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return v && *v;
  };
  // The debug variable forces the HTTP shell; otherwise it is used only when neither an X11 nor a
  // Wayland display is named.
  return set("MORVANE_DEBUG_HTTP_SHELL") || (!set("DISPLAY") && !set("WAYLAND_DISPLAY"));
}

std::unique_ptr<platform::ShellApp> DefaultShell(const platform::WebFiles* files, platform::BridgeCall call) {
  if (!UseHTTPShell()) {
    platform::GtkShellOptions opts;
#ifdef MORVANE_SHELL_DEBUG
    opts.Debug = true;
#endif
    opts.OpenLink = [](const std::string& uri) { return util::OpenInBrowser(uri); };
    auto shell = platform::StartGtkShellModule(files, opts, std::move(call));
    if (!shell) util::Panicf("failed to start the window shell: {}", shell.error().Message());
    return std::move(*shell);
  }
  platform::HTTPShellOptions opts;
  if (const char* script = std::getenv("MORVANE_DEBUG_HTTP_SHELL_DIALOGS"); script && *script) {
    std::ifstream in(script);
    // With exceptions off, a parse error gives a discarded value instead of throwing, and the
    // array test rejects any other JSON type.
    auto answers = nlohmann::json::parse(in, nullptr, false);
    if (!in || answers.is_discarded() || !answers.is_array()) {
      util::Panicf("MORVANE_DEBUG_HTTP_SHELL_DIALOGS: {} holds no JSON array of answers", script);
    }
    // Each array element becomes one dialog answer, used in order.
    opts.DialogAnswers.assign(answers.begin(), answers.end());
  }
  auto shell = platform::HTTPShell::Start(files, std::move(opts));
  if (!shell) util::Panicf("failed to start the window shell: {}", shell.error().Message());
  (*shell)->SetBridge(std::move(call));
  (*shell)->QuitOnSignals();
  return std::move(*shell);
}

std::unique_ptr<Morvane> NewMorvaneApp(const util::Logger& log, const platform::WebFiles* files, int64_t version,
                                       MorvaneOptions opts) {
  auto m = std::make_unique<Morvane>();
  const util::Logger base = log;

  // The app service comes first because the settings host's callbacks capture its raw pointer.
  m->AppService = services::NewAppService(base, version);

  services::AppService* app = m->AppService.get();
  services::SettingsServiceHost host{
      .SetDeviceID = [app](const std::string& id) { app->SetDeviceID(id); },
      .SendSettingsChangedEvent = [app](const types::Settings& s) { app->SendSettingsChangedEvent(s); },
  };
  auto settings = services::NewSettingsService(base, std::move(host), std::move(opts.Settings));
  if (!settings) util::Panicf("failed to create the settings service: {}", settings.error().Message());
  m->SettingsService = std::move(*settings);

  // The cache file lives under the settings service's CacheDir, so the caches can only be opened
  // after the settings service.
  m->Caches = caches::NewCaches((std::filesystem::path(m->SettingsService->CacheDir) / "caches.db").string(), base);
  // The files chosen in the dialog are the only ones the page may have the
  // accounts attach.
  auto attachments = std::make_shared<emails::AttachmentPaths>();
  // Cleanup is cancelled apart from Calls, only at shutdown, so a call cut short by the quit still
  // has a live context to finish its clean-up.
  std::tie(m->Cleanup, m->CancelCleanup) = util::Ctx::Background().WithCancel();
  m->AccountsService = services::NewAccountsService(
      base, *m->SettingsService, m->Caches, {.Account = {.Attachments = attachments, .Cleanup = m->Cleanup}});

  m->Secrets = std::make_shared<services::SecretHandles>();
  m->Dispatcher = std::make_unique<services::Dispatcher>(m->Secrets);
  services::Dispatcher* d = m->Dispatcher.get();
  std::tie(m->Calls, m->CancelCalls) = util::Ctx::Background().WithCancel();
  // The lambda holds a raw dispatcher pointer; ~Morvane resets App first, so the shell, and its
  // calls, go before the dispatcher.
  platform::BridgeCall call = [d, calls = m->Calls](uint32_t id, const nlohmann::ordered_json& args) {
    return services::ReplyJSON(d->Call(calls, id, args));
  };
  ShellFactory make = opts.Shell ? opts.Shell : ShellFactory(DefaultShell);
  m->App = make(files, std::move(call));
  // The same Secrets object backs the dispatcher and the concealing shell.
  m->ServiceShell = std::make_unique<services::ConcealingShell>(*m->App, m->Secrets);

  // The e-mail service opens the file dialogs through the shell, so it
  // comes once the shell exists; no page is open before Run.
  m->EmailsService = std::make_unique<services::EmailsService>(
      base, *m->AccountsService, *m->ServiceShell,
      services::EmailsServiceOptions{.FileSaved = [app](const std::string& path) { app->RememberSavedFile(path); },
                                     .Attachments = attachments});
  m->ContactsService = services::NewContactsService(m->Caches, base);

  // Registration waits until every service exists.
  services::RegisterAppService(*d, *m->AppService);
  services::RegisterSettingsService(*d, *m->SettingsService);
  services::RegisterAccountsService(*d, *m->AccountsService);
  services::RegisterEmailsService(*d, *m->EmailsService);
  services::RegisterContactsService(*d, *m->ContactsService);

  services::SettingsService* settingsService = m->SettingsService.get();
  m->AppService->SetSettingsSource(
      [settingsService](const util::Ctx& ctx) { return settingsService->GetSettings(ctx); });

  m->App->OnQuitting([cancel = m->CancelCalls] { cancel(); });
  // The cache database closes when the application quits, before the event
  // loop returns; "Closed caches" is the last line of a quit.
  m->App->OnShutdown([caches = m->Caches, base, cleanup = m->CancelCleanup] {
    // Clean-up is cancelled before the close, so its work ends while the cache is still open.
    cleanup();
    (void)caches->Close();
    // Logged through base, without the component field, as the last line of a quit.
    base.Info().Msg("Closed caches");
  });

  m->AppService->Bootstrap(*m->ServiceShell, m->Caches, m->SettingsService->CacheDir);

  // log is set last, for Run and the closing handler.
  m->log = base.With("component", "morvane");
  return m;
}

util::Status Morvane::Run() {
  const auto& env = constants::Env();
  // Without a debug route the window opens the e-mail app.
  std::string route = env.DebugStartApp.empty() ? "emails" : env.DebugStartApp;
  auto main = util::MakeWindow(util::Ctx::Background().WithLogger(log), *ServiceShell,
                               util::WindowOptions{.Title = std::string(kAppName), .App = route});
  // With the debug flag set, closing the window leaves the application running.
  bool autoclose = !constants::On(env.DebugNoAutoclose);
  main->OnClosing([this, autoclose] {
    if (!autoclose) return;
    log.Warn().Msg("Emails window closed, quitting Morvane!");
    App->Quit();
  });
  // Every account's first logins run beside the shell's start rather than
  // when the page first asks. Quitting cancels them with the calls and waits
  // for them, so that nothing of theirs follows the caches' close.
  earlyDials_ = std::jthread([this] { AccountsService->DialEarly(Calls); });
  // Assigning an empty jthread requests stop and joins the old thread. It is registered after the
  // handler that cancels Calls, so the dials are cancelled before the join waits for them.
  App->OnQuitting([this] { earlyDials_ = {}; });
  return App->Run();
}

}  // namespace internal
