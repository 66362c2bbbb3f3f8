// The developer console: started with the flag "debugger" in place of the
// windows, it reads commands from standard input and answers each with one
// log line.
#pragma once

#include <istream>

#include "core/log.h"
#include "internal/morvane.h"

namespace internal {

// Builds the application object without windows and runs the console on
// standard input until it ends, "quit", or a line over 64 KiB.
void RunDebugger(const util::Logger& log);

// The console over an application object and an input; the caller's
// application object stays open.
void RunDebuggerOn(Morvane& m, std::istream& in, const util::Logger& log);

// The shell of the console: no windows, no events, dialogs cancelled.
std::unique_ptr<platform::ShellApp> ConsoleShell(const platform::WebFiles* files, platform::BridgeCall call);

}  // namespace internal
