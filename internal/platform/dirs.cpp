/*
 * Builds the application identifier from an optional profile, and works out the per-user config,
 * cache and logs directories from an injected environment lookup, with the password database as
 * the last source of the home directory. UserDirsFor only computes paths; nothing exists on disk
 * until CreateUserDirs is called on its result.
 */
#include "internal/platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/files.h"

namespace platform {

std::string AppIdentifierFor(std::string_view profile) {
  std::string id(kBaseAppIdentifier);
  // An empty profile gives the bare base identifier, with no trailing dash.
  if (!profile.empty()) {
    id += '-';
    id += profile;
  }
  return id;
}

util::Result<std::string> AppIdentifier() {
  // The lambda runs once, on the first call, and its result is kept for the life of the process,
  // an error included, so a later change to the profile is never seen.
  static const util::Result<std::string> id = []() -> util::Result<std::string> {
    auto profile = constants::ProfileName();
    if (!profile) return util::Fail(profile.error());
    return AppIdentifierFor(*profile);
  }();
  return id;
}

namespace {

util::Result<std::string> Home(const constants::Lookup& lookup) {
  if (auto h = lookup("HOME"); h && !h->empty() && h->front() == '/') return *h;
  // No usable HOME (a service manager may leave it out): the password database.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir);
  }
  return util::Failf("cannot find the home directory: HOME is not an absolute path");
}

util::Result<std::string> BaseDir(const constants::Lookup& lookup, std::string_view var,
                                  std::string_view fallback) {
  // A value counts only when it is non-empty and absolute. When all three XDG variables are
  // absolute, HOME is never consulted, so its absence is then no error.
  if (auto v = lookup(var); v && !v->empty() && v->front() == '/') return *v;
  auto home = Home(lookup);
  if (!home) return util::Fail(home.error());
  // E.g. with XDG_STATE_HOME unset and HOME=/home/u this gives /home/u/.local/state.
  return (std::filesystem::path(*home) / fallback).string();
}

}  // namespace

util::Result<UserDirs> UserDirsFor(std::string_view identifier, const constants::Lookup& lookup) {
  auto config = BaseDir(lookup, "XDG_CONFIG_HOME", ".config");
  if (!config) return util::Fail(config.error());
  auto cache = BaseDir(lookup, "XDG_CACHE_HOME", ".cache");
  if (!cache) return util::Fail(cache.error());
  auto state = BaseDir(lookup, "XDG_STATE_HOME", ".local/state");
  if (!state) return util::Fail(state.error());
  namespace fs = std::filesystem;
  return UserDirs{(fs::path(*config) / identifier).string(), (fs::path(*cache) / identifier).string(),
                  (fs::path(*state) / identifier / "logs").string()};
}

util::Status CreateUserDirs(const UserDirs& dirs) {
  // Stops at the first failure; directories already created before it stay in place.
  for (const std::string* d : {&dirs.Config, &dirs.Cache, &dirs.Logs}) {
    if (auto st = MkdirAll(*d, 0700); !st) return st;
  }
  return {};
}

}  // namespace platform
