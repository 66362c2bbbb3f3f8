// The process entry: the command line, the loggers, the version, then the
// application object until it quits (or the debugger console instead).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "internal/constants/constants.h"
#include "internal/debugger.h"
#include "internal/morvane.h"
#include "internal/webfiles.h"
#include "main/version.h"

namespace morvane_main {
// kVersion is turned into a number by ParseVersion below; kCommit is logged as it is.
extern const char kVersion[];
extern const char kCommit[];
}  // namespace morvane_main

namespace {

// Lists the single flag; it is printed for -h or -help and after every parse error.
void Usage(std::string_view program) {
  fmt::print(stderr, "Usage of {}:\n  -debugger\n    \t\n", program);
}

// The common flag rules: "-debugger" or "--debugger", with "=true" or
// "=false" (and the other spellings of a boolean); parsing stops at the
// first argument that is not a flag, or after "--".
bool ParseFlags(int argc, char** argv, bool& debugger) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An argument shorter than two characters or not starting with "-" ends parsing, so a lone "-"
    // or a positional argument stops it.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    // One or two dashes are treated alike: "--debugger=false" yields the name "debugger" and the
    // value "false".
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      // Help exits with status 0 at once, and any later arguments are never looked at.
      std::exit(0);
    }
    if (name != "debugger") {
      fmt::print(stderr, "flag provided but not defined: -{}\n", name);
      Usage(argv[0]);
      return false;
    }
    // A bare flag means true. Only the listed spellings are accepted, so "--debugger=maybe" fails
    // and main returns 2.
    if (!hasValue || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
        value == "True") {
      debugger = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      debugger = false;
    } else {
      fmt::print(stderr, "invalid boolean value \"{}\" for -debugger: parse error\n", value);
      Usage(argv[0]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool debugger = false;
  // Exit code 2 marks a command-line error; the message and usage have already been printed.
  if (!ParseFlags(argc, argv, debugger)) return 2;

  // Pretty logs go to standard output and JSON logs to standard error.
  bool pretty = constants::On(constants::Env().DebugPrettyLogs);
  auto out = pretty ? std::make_shared<util::LogOutput>(stdout, util::LogOutput::Format::Pretty)
                    : std::make_shared<util::LogOutput>(stderr, util::LogOutput::Format::Json);
  util::Logger base = util::Logger(out).WithTimestamp();
  util::SetDefaultLogger(base.With("component", "default_logger"));
  util::SetContextFallbackLogger(base.WithCaller().With("component", "default_context_logger"));

  if (debugger) {
    // The debugger console logs at trace level and returns without creating the application.
    util::SetGlobalLevel(util::Level::Trace);
    internal::RunDebugger(base);
    return 0;
  }

  int64_t version = morvane_main::ParseVersion(base, morvane_main::kVersion);
  auto app = internal::NewMorvaneApp(base, internal::EmbeddedWebFiles(), version);
  // The level can only be set once the application exists, because it depends on the shell's debug
  // mode.
  util::SetGlobalLevel(app->App->IsDebugMode() ? util::Level::Trace : util::Level::Debug);
  base.Info()
      .Str("commit", morvane_main::kCommit)
      .Int("version", version)
      .Str("log_level", util::LevelName(util::GlobalLevel()))
      .Msg("Morvane v2 app created");

  // A failed run becomes a panic carrying the error's message, rather than a non-zero return.
  if (auto st = app->Run(); !st) util::Panicf("{}", st.error().Message());
  return 0;
}
