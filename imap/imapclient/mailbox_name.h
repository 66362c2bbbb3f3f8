// Mailbox names as the client matches replies to commands, and as it hands
// them out and sends them back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/textutil.h"

namespace imapclient {

// Whether two mailbox names denote the same mailbox: exactly equal, or both
// INBOX in any case. Servers answer for "INBOX" whatever case was asked.
inline bool sameMailbox(std::string_view a, std::string_view b) {
  return a == b || (textutil::EqualFoldASCII(a, "INBOX") && textutil::EqualFoldASCII(b, "INBOX"));
}

// The names handed out for the server's mailbox names (their wire bytes),
// one name per wire spelling, and the wire bytes to send for a name the
// encoder would not spell that way. Two spellings that read as one text
// (raw "&Jjo", which is not modified UTF-7, beside "&-Jjo"; raw "Café"
// beside "Caf&AOk-") must stay two folders: the one met first keeps the
// text, a later one gets " (2)" (or the next free number) after it.
// Thread-safe; the connections of one account may share it, so that a name
// learnt from LIST on one selects the same mailbox on another.
class MailboxNames {
 public:
  // The name of the wire spelling whose natural reading is name; respelt:
  // the encoder would not write wire for name.
  std::string Name(const std::string& wire, std::string name, bool respelt);
  // The wire bytes to send for name when the encoder's own spelling would
  // be wrong.
  std::optional<std::string> Wire(std::string_view name);

 private:
  // Bounded: a server that invents names without end costs no more; past
  // the bound names are read as they read naturally.
  static constexpr size_t kMax = 10000;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> nameOf_;   // wire -> name
  std::map<std::string, std::string, std::less<>> wireOf_;   // name -> wire
  std::map<std::string, std::string, std::less<>> respelt_;  // name -> wire, where the encoder differs
};

}  // namespace imapclient
