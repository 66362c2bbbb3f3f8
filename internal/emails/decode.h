// Strict transfer-encoding decoders, and the base64 encoder beside them. Mail is often cut short (the excerpt
// fetch stops at a byte limit) or damaged, so each decoder returns every
// byte it decoded before the fault together with an error saying where and
// what the fault was; the caller keeps the partial data.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace emails {

struct Decoded {
  std::string bytes;  // everything decoded before the fault (all of it without one)
  util::Error err;    // empty when the whole input decoded
};

// Standard-alphabet base64. CR and LF are ignored wherever they stand; the
// trailing "=" padding is optional, but when present it must complete the
// last group. Any other character, or a last group of a single character or
// without its padding, is an error.
Decoded DecodeBase64(std::string_view in);

// Quoted-printable (RFC 2045): "=XX" escapes (either case of hex digits),
// soft line breaks ("=" before the line end, blanks allowed between), and
// blanks at a line's end dropped. An "=" that starts no valid escape or
// break, or a control character other than tab, CR and LF, is an error.
// Bytes of 0x80 and above pass through: many mailers send them unescaped.
// A lone "=" ending the input is a soft line break (a part's last line
// often ends so).
Decoded DecodeQuotedPrintable(std::string_view in);

// Standard-alphabet base64 on one line, with or without "=" padding.
std::string EncodeBase64(std::string_view in, bool pad);

}  // namespace emails
