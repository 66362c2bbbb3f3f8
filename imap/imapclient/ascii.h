// ASCII case helpers for protocol words (atoms, tags, mailbox names compared
// for INBOX), which are case-insensitive only in the ASCII range.
#pragma once

#include <string>
#include <string_view>

namespace imapclient {

inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

inline std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

inline bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

// Whether two mailbox names denote the same mailbox: exactly equal, or both
// INBOX in any case. Servers answer for "INBOX" whatever case was asked.
inline bool sameMailbox(std::string_view a, std::string_view b) {
  return a == b || (asciiEqualFold(a, "INBOX") && asciiEqualFold(b, "INBOX"));
}

}  // namespace imapclient
