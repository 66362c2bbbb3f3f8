/*
 * Rate-limits server warnings per connection: Note counts each distinct message and returns a live
 * event for its first kWarningsShown occurrences and a default Logger's event after that, and
 * Report logs one summary for each message that went past the limit.
 */
#include "imap/imapclient/warnings.h"

namespace imapclient {

util::LogEvent serverWarnings::Note(util::Level level, std::string_view message, std::source_location loc) {
  auto it = seen_.find(message);
  if (it == seen_.end()) it = seen_.emplace(std::string(message), Seen{level}).first;
  if (++it->second.count > kWarningsShown) return util::Logger().At(level, loc);
  return log_.At(level, loc);
}

void serverWarnings::Report() {
  for (const auto& [message, seen] : seen_) {
    if (seen.count <= kWarningsShown) continue;
    log_.At(seen.level)
        .Str("warning", message)
        .Uint("count", seen.count)
        .Uint("logged", kWarningsShown)
        .Msg("imapclient: a warning repeated on this connection, logged only its first times");
  }
}

}  // namespace imapclient
