// The short preview of a message shown under its subject.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emails {

// The excerpt keeps at most this many bytes.
inline constexpr size_t kExcerptMaxBytes = 256;

// Makes the excerpt of a text whose markup was already stripped: letters,
// numbers and punctuation are kept, each run of white space becomes one
// separator (". " when the run starts with a line feed, else " "; none
// before the first kept character), everything else is dropped. The result
// is cut to kExcerptMaxBytes without leaving a broken UTF-8 character.
std::string Excerpt(std::string_view text);

}  // namespace emails
