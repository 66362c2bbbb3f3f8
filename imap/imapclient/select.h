// SELECT and EXAMINE: the command line.
#pragma once

#include <optional>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient {

// "EXAMINE" for read-only options, else "SELECT".
std::string_view selectCommandName(const std::optional<imap::SelectOptions>& options);
// The arguments after the name: a blank, the mailbox and, with CondStore,
// " (CONDSTORE)".
void writeSelectArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::SelectOptions>& options);

}  // namespace imapclient
