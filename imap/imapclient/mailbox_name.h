// Mailbox names as the client matches replies to commands, and as it hands
// them out and sends them back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/textutil.h"

namespace imapclient {

// Whether two mailbox names denote the same mailbox: exactly equal, or both
// INBOX in any case. Servers answer for "INBOX" whatever case was asked.
inline bool sameMailbox(std::string_view a, std::string_view b) {
  return a == b || (textutil::EqualFoldASCII(a, "INBOX") && textutil::EqualFoldASCII(b, "INBOX"));
}

// One mailbox name as the server spelt it, and what it was read as.
struct mailboxSpelling {
  std::string wire;
  std::string reading;
  bool natural = false;
  std::string handed;  // the name handed out when it was read
};

// The names handed out for the server's mailbox names (their wire bytes),
// one name per wire spelling, and the wire bytes to send for a name the
// encoder would not spell that way. Two spellings that read as one text
// (raw "&Jjo", which is not modified UTF-7, beside "&-Jjo"; raw "Café"
// beside "Caf&AOk-") must stay two folders. The text itself always names
// the natural spelling, the one the encoder writes for it, whenever the
// server has one, whatever order the spellings come in: a name kept from an
// earlier run then selects the same mailbox before any LIST as after. Any
// other spelling holds the text only while no natural one is known, and
// otherwise gets " (2)" (or the next free number) after it.
// Thread-safe; the connections of one account may share it, so that a name
// learnt from LIST on one selects the same mailbox on another.
class MailboxNames {
 public:
  // The name of the wire spelling whose reading is reading; natural: the
  // encoder writes wire for reading. Fails when the table is full (a server
  // that invents names without end) or one text has too many spellings.
  util::Result<std::string> Name(const std::string& wire, const std::string& reading, bool natural);
  // The wire bytes to send for name when the encoder's own spelling would
  // be wrong.
  std::optional<std::string> Wire(std::string_view name);

  // The bound of the table: what its names and spellings may take.
  static constexpr size_t kMaxBytes = size_t(16) << 20;
  // The most spellings one text may have.
  static constexpr size_t kMaxSpellings = 100;

 private:
  // Takes the first free name of reading's series for wire.
  util::Result<std::string> placeLocked(const std::string& wire, const std::string& reading);
  util::Status chargeLocked(size_t bytes);

  std::mutex mu_;
  // Every name handed out, once: mapped to the wire spelling to send for it,
  // empty when the encoder's own spelling is the one.
  std::map<std::string, std::string, std::less<>> wireOf_;
  size_t bytes_ = 0;
};

}  // namespace imapclient
