// Mailbox names as the client matches replies to commands.
#pragma once

#include <string_view>

#include "core/textutil.h"

namespace imapclient {

// Whether two mailbox names denote the same mailbox: exactly equal, or both
// INBOX in any case. Servers answer for "INBOX" whatever case was asked.
inline bool sameMailbox(std::string_view a, std::string_view b) {
  return a == b || (textutil::EqualFoldASCII(a, "INBOX") && textutil::EqualFoldASCII(b, "INBOX"));
}

}  // namespace imapclient
