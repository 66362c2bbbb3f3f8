// The client of the maker's backend server: usage events and the list of
// released versions for the update check. Every request carries the API
// key, the JSON content type and the program's user agent, and has a
// 10-second bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ctx.h"
#include "core/error.h"
#include "internal/types/json.h"
#include "internal/util/http.h"

namespace backend {

// Used when MORVANE_BACKEND_API_URL is unset or empty.
inline constexpr std::string_view kDefaultBaseURL = "https://api.morvane.app";

// One released version as the server lists it.
struct Version {
  int64_t Version = 0;  // the build number: the part after "2." of a version text
  std::string OS{};
  std::string Arch{};
  std::string Link{};       // the executable to download
  std::string SHA256Sum{};  // of that file, hexadecimal
};
constexpr auto JSONFields(std::type_identity<Version>) {
  using namespace types::jsonfield;
  using C = Version;
  return Fields_("Version", F("version", &C::Version), F("os", &C::OS), F("arch", &C::Arch), F("link", &C::Link),
                 F("sha256sum", &C::SHA256Sum));
}

struct Client {
  std::string BaseURL{kDefaultBaseURL};  // no trailing "/"
  // The whole "Authorization" value; empty: not configured, nothing is sent.
  std::string APIKey{};
  util::HTTPClient HTTP{.ConnectTimeout = std::chrono::seconds(10),
                        .Timeout = std::chrono::seconds(10),
                        .MaxBodyBytes = 4 << 20,
                        .MaxRedirects = 5};
};

// The process's client: MORVANE_BACKEND_API_URL or the built-in address,
// and the built-in API key. Read once.
const Client& Default();

// Posts one usage event. The device identifier stays here: the track
// request carries only the event.
util::Status SendAnalytics(const util::Ctx& ctx, const Client& c, std::string_view deviceID, std::string_view name,
                           const types::JSON& data);

util::Result<std::vector<Version>> GetVersions(const util::Ctx& ctx, const Client& c);

// The request routine every call shares; exposed for tests.
util::HTTPResult DoBackendRequest(const util::Ctx& ctx, const Client& c, std::string_view method,
                                  std::string_view path, const types::JSON& payload);

}  // namespace backend
