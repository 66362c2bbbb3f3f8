/*
 * Checks the profile suffix of the identifier, the choice between XDG variables and HOME fallbacks
 * through a map-backed lookup, and that created directories get mode 0700.
 */
#include "internal/platform/dirs.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "testing/support/tempdir.h"

namespace platform {
namespace {

// A lookup over a fixed map. The map is copied into the lambda, so the lookup outlives the
// caller's argument, and a missing key reads as unset.
constants::Lookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppIdentifier, ProfileIsAppended) {
  EXPECT_EQ(AppIdentifierFor(""), "com.daskor.morvane");
  EXPECT_EQ(AppIdentifierFor("work"), "com.daskor.morvane-work");
}

TEST(UserDirs, XDGVariablesThenHomeFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    UserDirs want;
  } cases[] = {
      {{{"HOME", "/home/u"}},
       {"/home/u/.config/ID", "/home/u/.cache/ID", "/home/u/.local/state/ID/logs"}},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}, {"XDG_STATE_HOME", "/s"}},
       {"/c/ID", "/k/ID", "/s/ID/logs"}},
      // Relative and empty values are not base directories.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
       {"/home/u/.config/ID", "/home/u/.cache/ID", "/home/u/.local/state/ID/logs"}},
  };
  for (const auto& c : cases) {
    auto d = UserDirsFor("ID", Env(c.env));
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Config, c.want.Config);
    EXPECT_EQ(d->Cache, c.want.Cache);
    EXPECT_EQ(d->Logs, c.want.Logs);
  }
}

TEST(UserDirs, CreatedPrivate) {
  testsupport::TempDir tmp;
  std::string base = tmp.path().string();
  // HOME is the temporary directory and no XDG variable is set, so every directory lands under it.
  auto d = UserDirsFor(AppIdentifierFor("p"), Env({{"HOME", base}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Config, base + "/.config/com.daskor.morvane-p");
  ASSERT_TRUE(CreateUserDirs(*d));
  // The parents .config and .local/state are checked too, because MkdirAll gives missing parents
  // the same 0700 mode as the leaf.
  for (auto p : {base + "/.config", d->Config, d->Cache, base + "/.local/state", d->Logs}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
}  // namespace platform
