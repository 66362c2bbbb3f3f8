#include "internal/emails/sync/marks.h"

#include <algorithm>
#include <string>

namespace emails {

bool hasFlag(const std::vector<imap::Flag>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool setFlag(std::optional<std::vector<imap::Flag>>& flags, std::string_view flag, bool on) {
  if (on == (flags && hasFlag(*flags, flag))) return false;
  if (on) {
    if (!flags) flags.emplace();
    flags->push_back(std::string(flag));
  } else {
    std::erase(*flags, flag);
  }
  return true;
}

}  // namespace emails
