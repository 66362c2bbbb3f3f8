/*
 * Shared helpers for commands that act on a message set: they pick the plain or UID-prefixed
 * command name from the set's kind and write the set, mailbox and flag-list arguments.
 */
#include "imap/imapclient/setcmd.h"

#include "core/panic.h"

namespace imapclient {

std::string uidCommandName(const imap::NumSet& set, std::string_view name) {
  if (set.valueless_by_exception()) util::RaisePanic("imap: invalid NumSet type");
  if (set.AsUIDSet()) return "UID " + std::string(name);
  return std::string(name);
}

void writeSetAndMailbox(imapwire::Encoder& enc, const imap::NumSet& set, std::string_view mailbox) {
  enc.SP().NumSet(set).SP().Mailbox(mailbox);
}

void writeFlagList(imapwire::Encoder& enc, const std::vector<imap::Flag>& flags) {
  enc.List(flags.size(), [&](size_t i) { enc.Flag(flags[i]); });
}

}  // namespace imapclient
