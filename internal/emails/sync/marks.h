// The marks the page shows from a header record's flags (read, starred),
// set on the record as the server confirms them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "imap/imap.h"

namespace emails {

bool hasFlag(const std::vector<imap::Flag>& flags, std::string_view flag);

// Adds the flag to the list (on) or removes it; whether the list changed.
bool setFlag(std::optional<std::vector<imap::Flag>>& flags, std::string_view flag, bool on);

}  // namespace emails
