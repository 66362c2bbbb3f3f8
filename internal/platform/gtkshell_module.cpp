/*
 * Loads the desktop shell module at run time and starts the shell through its single exported
 * entry point. The module is looked for next to the running executable unless a directory is
 * given. Each failing step (finding the executable, loading, resolving the entry, starting)
 * returns an error result.
 */
#include "internal/platform/gtkshell_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace platform {

util::Result<std::unique_ptr<ShellApp>> StartGtkShellModule(const WebFiles* files, const GtkShellOptions& opts,
                                                           BridgeCall call, const std::string& dir) {
  std::filesystem::path where = dir;
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return util::Fail(util::Error(fmt::format("gtk shell: cannot find the executable: {}", ec.message())));
  }
  const std::string path = (where / kGtkShellModule).string();
  // Never closed: GTK and GLib's types cannot be unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return util::Fail(util::Error(fmt::format("gtk shell: cannot load the desktop shell: {}", dlerror())));
  auto start = reinterpret_cast<StartGtkShellFunc>(dlsym(module, kGtkShellEntry));
  if (!start) return util::Fail(util::Error(fmt::format("gtk shell: {} has no {}", path, kGtkShellEntry)));
  // Preset so a module that returns null without setting err still yields a message.
  util::Error err("gtk shell: the desktop shell did not start");
  ShellApp* shell = start(files, &opts, &call, &err);
  if (!shell) return util::Fail(err);
  // The caller owns the shell from here on.
  return std::unique_ptr<ShellApp>(shell);
}

}  // namespace platform
