// Strict transfer-encoding decoders. Mail is often cut short (the excerpt
// fetch stops at a byte limit) or damaged, so each decoder returns every
// byte it decoded before the fault together with an error saying where and
// what the fault was; the caller keeps the partial data. Base64 is the
// core's; the content code names it from here.
#pragma once

#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"

namespace emails {

using util::Decoded;
using util::DecodeBase64;
using util::EncodeBase64;

// Quoted-printable (RFC 2045): "=XX" escapes (either case of hex digits),
// soft line breaks ("=" before the line end, blanks allowed between), and
// blanks at a line's end dropped. An "=" that starts no valid escape or
// break, or a control character other than tab, CR and LF, is an error.
// Bytes of 0x80 and above pass through: many mailers send them unescaped.
// A lone "=" ending the input is a soft line break (a part's last line
// often ends so).
Decoded DecodeQuotedPrintable(std::string_view in);

}  // namespace emails
