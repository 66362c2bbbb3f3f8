// Standard base64 (RFC 4648, with padding) for SASL exchanges.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace imapclient {

std::string Base64Encode(std::string_view data);
// Strict: the padded alphabet only; "illegal base64 data at input byte N".
util::Result<std::string> Base64Decode(std::string_view text);

}  // namespace imapclient
