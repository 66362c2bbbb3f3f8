// Base64 (RFC 4648), the one codec of the tree: mail bodies, SASL
// exchanges, avatars, PKCE verifiers and test messages all use it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace util {

// What a decoder that reports partial results gives: mail is often cut short
// (the excerpt fetch stops at a byte limit) or damaged, so the caller keeps
// the bytes decoded before the fault.
struct Decoded {
  std::string bytes;  // everything decoded before the fault (all of it without one)
  util::Error err;    // empty when the whole input decoded
};

// Standard-alphabet base64. CR and LF are ignored wherever they stand; the
// trailing "=" padding is optional, but when present it must complete the
// last group. Any other character, or a last group of a single character or
// without its padding, is an error.
Decoded DecodeBase64(std::string_view in);

// Padded groups on one line, as SASL exchanges carry them (RFC 4954, RFC
// 3501): anything else is "illegal base64 data at input byte N".
util::Result<std::string> DecodeBase64Strict(std::string_view text);

// Standard-alphabet base64 on one line, with or without "=" padding.
std::string EncodeBase64(std::string_view in, bool pad);

// The URL- and file-safe alphabet ("-", "_"), unpadded (RFC 7636 verifiers).
std::string EncodeBase64URL(std::string_view in);

}  // namespace util
