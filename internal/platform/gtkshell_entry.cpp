// The desktop shell module's entry point (see gtkshell_module.h).
#include "internal/platform/gtkshell.h"
#include "internal/platform/gtkshell_module.h"

extern "C" __attribute__((visibility("default"))) platform::ShellApp* morvane_start_gtk_shell(
    const platform::WebFiles* files, const platform::GtkShellOptions* opts, platform::BridgeCall* call,
    util::Error* err) {
  // Checked at compile time: the loader calls through this type.
  static_assert(std::is_same_v<decltype(&morvane_start_gtk_shell), platform::StartGtkShellFunc>);
  auto shell = platform::GtkShell::Start(files, *opts);
  if (!shell) {
    *err = shell.error();
    return nullptr;
  }
  (*shell)->SetBridge(std::move(*call));
  return shell->release();
}
