// Helpers of the commands on a message set (COPY, MOVE, STORE, EXPUNGE).
#pragma once

#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient {

// "UID <name>" for a UID set, the name alone for a sequence set. A set of
// neither kind is a programming error: panics "imap: invalid NumSet type".
std::string uidCommandName(const imap::NumSet& set, std::string_view name);
// A blank, the set, a blank and the mailbox (COPY and MOVE).
void writeSetAndMailbox(imapwire::Encoder& enc, const imap::NumSet& set, std::string_view mailbox);
// The parenthesised flag list, flags in the given order.
void writeFlagList(imapwire::Encoder& enc, const std::vector<imap::Flag>& flags);

}  // namespace imapclient
