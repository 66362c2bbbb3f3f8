/*
 * Reads the environment switches and the five built-in settings through a Lookup function, and
 * keeps the process's own values in function-local statics. A built-in value falls back to a
 * compile-time macro when its variable is unset or empty; each macro is an empty string unless the
 * build defines it. kInfo gives each BuiltIn its variable name, its role text and its build value,
 * and is indexed by the enum's integer value. A namespace-scope initialiser at the end makes both
 * reads during static initialisation.
 */
#include "internal/constants/constants.h"

#include <cstdlib>

namespace constants {

namespace {

std::optional<std::string> FromEnvironment(std::string_view name) {
  // getenv gives null for an unset variable, which becomes nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Unset and set-but-empty both read as "", so On treats them the same.
std::string Read(const Lookup& lookup, std::string_view name) { return lookup(name).value_or(""); }

#ifndef MORVANE_BUILD_BACKEND_API_KEY
#define MORVANE_BUILD_BACKEND_API_KEY ""
#endif
#ifndef MORVANE_BUILD_OAUTH_GMAIL_CLIENT_ID
#define MORVANE_BUILD_OAUTH_GMAIL_CLIENT_ID ""
#endif
#ifndef MORVANE_BUILD_OAUTH_GMAIL_CLIENT_SECRET
#define MORVANE_BUILD_OAUTH_GMAIL_CLIENT_SECRET ""
#endif
#ifndef MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_ID
#define MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_ID ""
#endif
#ifndef MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_SECRET
#define MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_SECRET ""
#endif

struct BuiltInInfo {
  std::string_view variable;
  std::string_view role;
  std::string_view build_value;
};

// Rows must follow the order of BuiltIn, because Variable, Role and ReadBuiltIns index this table
// with int(b).
constexpr BuiltInInfo kInfo[] = {
    {"MORVANE_BACKEND_API_KEY", "backend API key", MORVANE_BUILD_BACKEND_API_KEY},
    {"MORVANE_OAUTH_GMAIL_CLIENT_ID", "gmail OAuth client ID", MORVANE_BUILD_OAUTH_GMAIL_CLIENT_ID},
    {"MORVANE_OAUTH_GMAIL_CLIENT_SECRET", "gmail OAuth client secret", MORVANE_BUILD_OAUTH_GMAIL_CLIENT_SECRET},
    {"MORVANE_OAUTH_OUTLOOK_CLIENT_ID", "outlook OAuth client ID", MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_ID},
    {"MORVANE_OAUTH_OUTLOOK_CLIENT_SECRET", "outlook OAuth client secret",
     MORVANE_BUILD_OAUTH_OUTLOOK_CLIENT_SECRET},
};

}  // namespace

Switches ReadSwitches(const Lookup& lookup) {
  Switches s;
  s.DebugPrettyLogs = Read(lookup, "MORVANE_DEBUG_PRETTY_LOGS");
  s.DebugNoAutoclose = Read(lookup, "MORVANE_DEBUG_NO_AUTOCLOSE");
  s.DebugCachesDisable = Read(lookup, "MORVANE_DEBUG_CACHES_DISABLE");
  s.DebugOffline = Read(lookup, "MORVANE_DEBUG_OFFLINE");
  s.DebugFakeIMAP = Read(lookup, "MORVANE_DEBUG_FAKE_IMAP");
  s.DebugStartApp = Read(lookup, "MORVANE_DEBUG_START_APP");
  s.DebugIMAPIO = Read(lookup, "MORVANE_DEBUG_IMAP_IO");
  s.FolderCacheDisable = Read(lookup, "MORVANE_FOLDER_CACHE_DISABLE");
  s.Profile = Read(lookup, "MORVANE_PROFILE");
  s.BackendAPIURL = Read(lookup, "MORVANE_BACKEND_API_URL");
  return s;
}

const Switches& Env() {
  // A function-local static is initialised once, so environment changes after the first call are
  // never seen.
  static const Switches s = ReadSwitches(FromEnvironment);
  return s;
}

util::Status CheckProfile(std::string_view name) {
  // Length and the two exact dot names are checked first; the loop then stops at the first byte
  // outside A-Z a-z 0-9 . _ -. For example, "../x" passes the length check and fails at '/', while
  // "..." passes because only "." and ".." are refused. Non-ASCII bytes such as those of "é" fall
  // outside every range.
  bool ok = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
  }
  if (!ok) {
    return util::Failf("invalid profile name {}: use 1 to 64 of A-Z a-z 0-9 . _ - (not \".\" or \"..\")",
                       util::Quote(name));
  }
  return {};
}

util::Result<std::string> ProfileName() {
  const std::string& p = Env().Profile;
  if (p.empty()) return std::string();
  // The wrap puts the variable's name in front of the message, so the user knows which setting is
  // bad.
  if (auto st = CheckProfile(p); !st) return util::Fail(util::Error::Wrap(st.error(), "MORVANE_PROFILE"));
  return p;
}

std::string_view Variable(BuiltIn b) { return kInfo[int(b)].variable; }
std::string_view Role(BuiltIn b) { return kInfo[int(b)].role; }

BuiltInSettings ReadBuiltIns(const Lookup& lookup) {
  BuiltInSettings s;
  for (BuiltIn b : kBuiltIns) {
    std::string v = Read(lookup, Variable(b));
    // An empty environment value counts as unset. For example,
    // MORVANE_OAUTH_OUTLOOK_CLIENT_SECRET="" takes the build value, and when that is empty as
    // well, Get reports the setting as not configured.
    s.Values[int(b)] = v.empty() ? std::string(kInfo[int(b)].build_value) : std::move(v);
  }
  return s;
}

const BuiltInSettings& BuiltIns() {
  static const BuiltInSettings s = ReadBuiltIns(FromEnvironment);
  return s;
}

util::Result<std::string> Get(const BuiltInSettings& settings, BuiltIn b) {
  if (settings[b].empty()) return util::Failf("{} is not configured (set {})", Role(b), Variable(b));
  return settings[b];
}

util::Result<std::string> Get(BuiltIn b) { return Get(BuiltIns(), b); }

namespace {
// Read before the entry point runs, as the rest of the program expects.
[[maybe_unused]] const bool kReadAtStart = (Env(), BuiltIns(), true);
}  // namespace

}  // namespace constants
