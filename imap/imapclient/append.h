// APPEND: the command line up to the message literal, the RFC 3501
// date-time form, and the APPENDUID response code (RFC 4315).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "internal/util/error.h"

namespace imapclient {

// The arguments after "APPEND" that come before the literal: a blank, the
// mailbox, a blank, then the flag list and the date-time each followed by a
// blank when the options give them.
void writeAppendArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::AppendOptions>& options);
// " 7-Mar-2024 09:05:00 +0100": the date-time in its own zone.
std::string formatDateTime(const imap::DateTime& t);
// The code's data after "APPENDUID" and a blank: the UID validity and the
// UID. Errors are unwrapped; the caller wraps them in "in resp-code-apnd".
util::Status readRespCodeAppendUID(imapwire::Decoder& dec, imap::AppendData* out);

}  // namespace imapclient
