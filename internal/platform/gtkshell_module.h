// The desktop shell is a module of its own, next to the executable, loaded
// only when the program opens a display: a start without one (the HTTP
// shell) neither loads nor relocates GTK and WebKitGTK, some 190 libraries.
// gtkshell.h declares the shell without GTK's headers; only the module
// defines it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/platform/gtkshell.h"
#include "internal/platform/shell.h"
#include "internal/platform/webfiles.h"

namespace platform {

// The module's file name and its one entry point.
inline constexpr std::string_view kGtkShellModule = "libmorvane-gtkshell.so";
inline constexpr const char* kGtkShellEntry = "morvane_start_gtk_shell";

// The entry point: GtkShell::Start, then SetBridge. Null with *err set when
// the shell cannot start.
using StartGtkShellFunc = ShellApp* (*)(const WebFiles* files, const GtkShellOptions* opts, BridgeCall* call,
                                        util::Error* err);

// Loads the module from dir (the executable's directory when empty) and
// starts the shell on the calling thread, which becomes the user-interface
// thread. The module stays loaded for the life of the process.
util::Result<std::unique_ptr<ShellApp>> StartGtkShellModule(const WebFiles* files, const GtkShellOptions& opts,
                                                           BridgeCall call, const std::string& dir = "");

}  // namespace platform
