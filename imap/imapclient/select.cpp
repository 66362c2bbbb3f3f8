#include "imap/imapclient/select.h"

namespace imapclient {

std::string_view selectCommandName(const std::optional<imap::SelectOptions>& options) {
  return options && options->ReadOnly ? "EXAMINE" : "SELECT";
}

void writeSelectArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::SelectOptions>& options) {
  enc.SP().Mailbox(mailbox);
  if (options && options->CondStore) enc.SP().Special('(').Atom("CONDSTORE").Special(')');
}

}  // namespace imapclient
