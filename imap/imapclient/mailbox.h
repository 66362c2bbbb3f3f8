// Mailbox management: CREATE (with RFC 6154 special-use attributes),
// DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE.
#pragma once

#include <optional>
#include <string_view>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient {

// The arguments after "CREATE": a blank, the mailbox and, with special-use
// attributes, " (USE (\Sent ...))".
void writeCreateArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::CreateOptions>& options);

}  // namespace imapclient
