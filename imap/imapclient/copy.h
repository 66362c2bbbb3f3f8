// COPY and the COPYUID response code (RFC 4315), which MOVE shares.
#pragma once

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "internal/util/error.h"

namespace imapclient {

// The code's data after "COPYUID" and a blank: the destination's UID
// validity, the source UIDs and the destination UIDs. A set holding "*" is
// refused (it names no message). Errors are unwrapped; the caller wraps them
// in "in resp-code-copy: ...".
util::Status readRespCodeCopyUID(imapwire::Decoder& dec, imap::CopyData* out);

}  // namespace imapclient
