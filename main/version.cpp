/*
 * Splits a version text at its single dot and reads everything after the dot as a decimal int64_t,
 * ignoring the part before it. A missing or repeated dot, a non-numeric tail or an overflowing
 * tail each yields 0 and exactly one error log entry.
 */
#include "main/version.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace morvane_main {

int64_t ParseVersion(const util::Logger& log, std::string_view version) {
  auto dot = version.find('.');
  // Exactly one dot is required, so "2260115143610" and "2.26.0115143610" both end here.
  if (dot == std::string_view::npos || version.find('.', dot + 1) != std::string_view::npos) {
    log.Error()
        .Err(util::Error::Format("invalid version string: {}", version))
        .Msg("Ignoring invalid version (format incorrect)");
    return 0;
  }
  std::string_view stamp = version.substr(dot + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), n);
  // from_chars must consume the whole tail, so an empty tail ("2.") and "2601151436x0" both count
  // as invalid syntax.
  if (ec != std::errc() || end != stamp.data() + stamp.size()) {
    std::string_view why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    util::Error cause = util::Error::Format("parsing \"{}\": {}", stamp, why);
    log.Error()
        .Err(util::Error::Format("invalid version string: {}: {}", version, cause.Message()))
        .Msg("Ignoring invalid version (timestamp is not number)");
    return 0;
  }
  return n;
}

}  // namespace morvane_main
