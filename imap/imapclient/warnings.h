// Warnings about what a server sent. A server can repeat anything at will
// (millions of unknown responses in a few megabytes), so each warning is
// written only the first few times on a connection and counted after that;
// the counts of those past it are written once, when the connection ends.
#pragma once

#include <cstdint>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include "core/log.h"

namespace imapclient {

// How many times one warning is written per connection.
inline constexpr uint64_t kWarningsShown = 10;

// Used by the connection's reader thread only.
class serverWarnings {
 public:
  explicit serverWarnings(util::Logger log) : log_(std::move(log)) {}

  // Counts one warning of that message: an event to fill and write with
  // Msg(message) for the first kWarningsShown, a dropped one after.
  util::LogEvent Note(util::Level level, std::string_view message,
                      std::source_location loc = std::source_location::current());
  // Writes how many of each warning there were in all, for those written
  // fewer times than they came.
  void Report();

 private:
  struct Seen {
    util::Level level;
    uint64_t count = 0;
  };
  util::Logger log_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace imapclient
