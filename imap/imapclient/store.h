// STORE: the command line with the CONDSTORE UNCHANGEDSINCE modifier
// (RFC 7162), and the MODIFIED response code.
#pragma once

#include <optional>

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "internal/util/error.h"

namespace imapclient {

// Panics "imapclient: unknown store flags op: N" for an Op outside 0..2.
void checkStoreFlagsOp(const imap::StoreFlags& flags);
// The arguments after "STORE": a blank, the set, a blank, the modifier
// "(UNCHANGEDSINCE n) " when given, then [+|-]FLAGS[.SILENT] and the list.
void writeStoreArgs(imapwire::Encoder& enc, const imap::NumSet& set, const imap::StoreFlags& flags,
                    const std::optional<imap::StoreOptions>& options);
// The code's data after "MODIFIED" and a blank: the messages whose
// UNCHANGEDSINCE test failed, numbers of the kind of the command's set.
util::Result<imap::NumSet> readRespCodeModified(imapwire::Decoder& dec, imapwire::NumKind kind);

}  // namespace imapclient
