// The application identifier and the per-user directories it names.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/constants/constants.h"

namespace platform {

inline constexpr std::string_view kBaseAppIdentifier = "com.daskor.morvane";

// kBaseAppIdentifier, with "-" and the profile appended when one is given.
std::string AppIdentifierFor(std::string_view profile);
// The process's identifier, from MORVANE_PROFILE; fixed at the first call.
// An invalid profile name is an error (it would name directories).
util::Result<std::string> AppIdentifier();

struct UserDirs {
  std::string Config;  // settings.json, device-id
  std::string Cache;   // caches.db, the public-suffix list, failed-decodes, updates
  std::string Logs;
};

// The XDG base directories (XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
// else ~/.config, ~/.cache, ~/.local/state; relative values are ignored, as
// the XDG rules say), each followed by the identifier; the logs directory is
// "logs" in the state one. Nothing is created.
util::Result<UserDirs> UserDirsFor(std::string_view identifier, const constants::Lookup& lookup);

// Creates the three directories (and missing parents) with mode 0700.
util::Status CreateUserDirs(const UserDirs& dirs);

}  // namespace platform
