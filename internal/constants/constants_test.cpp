/*
 * Tests the constants reading through Lookups built from maps, so most cases never touch the real
 * environment; one case checks that the process's own switches are cached. The tests cover which
 * switch values count as on, which profile names pass or fail, and how built-in settings fall back
 * and report a missing value.
 */
#include "internal/constants/constants.h"

#include <map>

#include <gtest/gtest.h>

namespace constants {
namespace {

Lookup FromMap(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the Lookup owns its data; a missing key gives nullopt,
  // just as an unset variable does.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Switches, ReadByName) {
  Switches s = ReadSwitches(FromMap({
      {"MORVANE_DEBUG_PRETTY_LOGS", "1"},
      {"MORVANE_DEBUG_OFFLINE", ""},
      {"MORVANE_DEBUG_FAKE_IMAP", "sales"},
      {"MORVANE_DEBUG_START_APP", "settings"},
      {"MORVANE_FOLDER_CACHE_DISABLE", "yes"},
      {"MORVANE_BACKEND_API_URL", "https://backend.example/api"},
  }));
  EXPECT_TRUE(On(s.DebugPrettyLogs));
  EXPECT_FALSE(On(s.DebugOffline));  // set but empty is off
  EXPECT_FALSE(On(s.DebugNoAutoclose));
  EXPECT_FALSE(On(s.DebugCachesDisable));
  EXPECT_FALSE(On(s.DebugIMAPIO));
  EXPECT_EQ(s.DebugFakeIMAP, "sales");
  EXPECT_EQ(s.DebugStartApp, "settings");
  EXPECT_TRUE(On(s.FolderCacheDisable));
  EXPECT_EQ(s.BackendAPIURL, "https://backend.example/api");
  EXPECT_EQ(s.Profile, "");
}

TEST(Switches, ProcessEnvironmentIsReadOnce) {
  const Switches& first = Env();
  std::string before = first.DebugStartApp;
  // This change comes after the first Env call, so it must not appear: the same object, with the
  // same value, is returned again.
  setenv("MORVANE_DEBUG_START_APP", "changed-after-start", 1);
  EXPECT_EQ(&Env(), &first);
  EXPECT_EQ(Env().DebugStartApp, before);
  unsetenv("MORVANE_DEBUG_START_APP");
}

TEST(Profile, NamesThatCanNameADirectory) {
  // 64 characters is the upper limit, and "..." is accepted because only exactly "." and ".." are
  // refused.
  for (std::string ok : std::initializer_list<std::string>{"work", "a", "Work-2.test_x", std::string(64, 'p'), "..."}) {
    EXPECT_TRUE(CheckProfile(ok).has_value()) << ok;
  }
  // The rejected names cover empty input, the dot names, path separators, a space, a newline, 65
  // characters, a non-ASCII character and a backslash.
  for (std::string bad : std::initializer_list<std::string>{"", ".", "..", "../x", "a/b", "a b", "x\n", std::string(65, 'p'), "é", "a\\b"}) {
    auto st = CheckProfile(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_NE(st.error().Message().find("invalid profile name"), std::string::npos);
  }
}

TEST(BuiltIns, EnvironmentValuesAndNotConfigured) {
  BuiltInSettings s = ReadBuiltIns(FromMap({
      {"MORVANE_BACKEND_API_KEY", "k-123"},
      {"MORVANE_OAUTH_GMAIL_CLIENT_ID", "gid.apps"},
      {"MORVANE_OAUTH_OUTLOOK_CLIENT_SECRET", ""},
  }));
  EXPECT_EQ(*Get(s, BuiltIn::BackendAPIKey), "k-123");
  EXPECT_EQ(*Get(s, BuiltIn::OAuthGmailClientID), "gid.apps");
  // The test build gives no build-time values, so unset means not configured.
  auto missing = Get(s, BuiltIn::OAuthOutlookClientSecret);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "outlook OAuth client secret is not configured (set MORVANE_OAUTH_OUTLOOK_CLIENT_SECRET)");
  EXPECT_EQ(Get(s, BuiltIn::OAuthGmailClientSecret).error().Message(),
            "gmail OAuth client secret is not configured (set MORVANE_OAUTH_GMAIL_CLIENT_SECRET)");
  EXPECT_EQ(Variable(BuiltIn::OAuthOutlookClientID), "MORVANE_OAUTH_OUTLOOK_CLIENT_ID");
}

}  // namespace
}  // namespace constants
