// Environment switches and the built-in settings (backend API key, OAuth
// client credentials), read once when the process starts. Nothing writes
// them afterwards, so they are read without locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace constants {

// The raw values of the environment switches. A switch is on when its value
// is non-empty; only MORVANE_DEBUG_FAKE_IMAP, MORVANE_DEBUG_START_APP,
// MORVANE_PROFILE and MORVANE_BACKEND_API_URL give their value a meaning.
struct Switches {
  std::string DebugPrettyLogs;     // MORVANE_DEBUG_PRETTY_LOGS
  std::string DebugNoAutoclose;    // MORVANE_DEBUG_NO_AUTOCLOSE
  std::string DebugCachesDisable;  // MORVANE_DEBUG_CACHES_DISABLE
  std::string DebugOffline;        // MORVANE_DEBUG_OFFLINE
  std::string DebugFakeIMAP;       // MORVANE_DEBUG_FAKE_IMAP
  std::string DebugStartApp;       // MORVANE_DEBUG_START_APP
  std::string DebugIMAPIO;         // MORVANE_DEBUG_IMAP_IO
  std::string FolderCacheDisable;  // MORVANE_FOLDER_CACHE_DISABLE
  std::string Profile;             // MORVANE_PROFILE (checked by ProfileName)
  std::string BackendAPIURL;       // MORVANE_BACKEND_API_URL
};

inline bool On(std::string_view value) { return !value.empty(); }

// Looks a variable up; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the switches through lookup (the process environment by default).
Switches ReadSwitches(const Lookup& lookup);
// The process's switches, read on first use and never again.
const Switches& Env();

// A profile name becomes part of directory names and of the credential
// store's service name: 1 to 64 of A-Z a-z 0-9 . _ -, and not "." or "..".
util::Status CheckProfile(std::string_view name);
// The profile of MORVANE_PROFILE: empty when unset, an error when the value
// could not safely name a directory.
util::Result<std::string> ProfileName();

// The built-in settings. Their values come from the environment at start or,
// when a variable is unset or empty there, from the build (CMake options of
// the same names, empty by default); none is ever part of the source.
enum class BuiltIn {
  BackendAPIKey,             // MORVANE_BACKEND_API_KEY: the whole "Authorization" value
  OAuthGmailClientID,        // MORVANE_OAUTH_GMAIL_CLIENT_ID
  OAuthGmailClientSecret,    // MORVANE_OAUTH_GMAIL_CLIENT_SECRET
  OAuthOutlookClientID,      // MORVANE_OAUTH_OUTLOOK_CLIENT_ID
  OAuthOutlookClientSecret,  // MORVANE_OAUTH_OUTLOOK_CLIENT_SECRET
};
inline constexpr BuiltIn kBuiltIns[] = {BuiltIn::BackendAPIKey, BuiltIn::OAuthGmailClientID,
                                        BuiltIn::OAuthGmailClientSecret, BuiltIn::OAuthOutlookClientID,
                                        BuiltIn::OAuthOutlookClientSecret};

std::string_view Variable(BuiltIn b);  // "MORVANE_BACKEND_API_KEY", ...
std::string_view Role(BuiltIn b);      // "backend API key", ...

// The five values, in the order of kBuiltIns.
struct BuiltInSettings {
  std::string Values[5];
  const std::string& operator[](BuiltIn b) const { return Values[int(b)]; }
};

// Reads the built-in settings through lookup, falling back to the values
// given at build time.
BuiltInSettings ReadBuiltIns(const Lookup& lookup);
// The process's built-in settings, read on first use and never again.
const BuiltInSettings& BuiltIns();

// The value of one built-in setting, or the error "<role> is not configured
// (set <variable>)" when it is empty: the feature that needs it fails, the
// program goes on.
util::Result<std::string> Get(const BuiltInSettings& settings, BuiltIn b);
util::Result<std::string> Get(BuiltIn b);

}  // namespace constants
