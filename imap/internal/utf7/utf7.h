// Modified UTF-7 mailbox names (RFC 3501 section 5.1.3), and the "&" escaping
// used with servers that accept UTF-8 names.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace utf7 {

// The one error every malformed input gives: "utf7: invalid UTF-7".
const util::Error& ErrInvalidUTF7();
// Input that is not valid UTF-8: "invalid UTF-8".
const util::Error& ErrInvalidUTF8();

// The modified UTF-7 form of a UTF-8 name; invalid UTF-8 becomes U+FFFD.
std::string Encode(std::string_view name);
// The UTF-8 name of a wire name. Raw UTF-8 passes through unchanged.
util::Result<std::string> Decode(std::string_view wire);
// Every "&" written as "&-"; invalid UTF-8 becomes U+FFFD.
std::string Escape(std::string_view name);

}  // namespace utf7
