// LIST: the command's arguments with the LIST-EXTENDED selection and return
// options (RFC 5258, RFC 5819), and the reader of the LIST reply with its
// extended items (CHILDINFO, OLDNAME).
#pragma once

#include <optional>
#include <string_view>

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"
#include "internal/util/error.h"

namespace imapclient {

// The arguments after "LIST": the selection options, the reference and the
// pattern, the return options. Without options, the classic LIST.
void writeListArgs(imapwire::Encoder& enc, std::string_view ref, std::string_view pattern,
                   const std::optional<imap::ListOptions>& options);

// A hierarchy delimiter: a quoted single character (its code point) or NIL
// (0). Shared with NAMESPACE.
util::Result<char32_t> readDelim(imapwire::Decoder& dec);
// The reply after "LIST" and a blank. Failures read "in LIST: ...".
util::Result<imap::ListData> readList(imapwire::Decoder& dec);

}  // namespace imapclient
