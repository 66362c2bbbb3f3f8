// The build-stamped version text ("2.YYMMDDhhmmss") as a number.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace morvane_main {

// The twelve digits after the dot; 0, logged at error level, for a text of
// another form.
int64_t ParseVersion(const util::Logger& log, std::string_view version);

}  // namespace morvane_main
