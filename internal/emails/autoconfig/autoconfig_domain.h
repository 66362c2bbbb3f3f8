// Host names for autoconfiguration: the checks a mail domain or MX name
// passes before it becomes part of a URL or a DNS query.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace emails {

// The host name in the form it is sent in: ASCII, lower case, an
// internationalised name turned into its A-labels ("münchen.de" becomes
// "xn--mnchen-3ya.de"). Only letters, digits, "-" and "_" in labels of 1 to
// 63 characters, at most 253 in all, no label starting or ending with "-",
// and a last label that is not all digits (an address is no domain).
util::Result<std::string> normalizeHostName(std::string_view name);

}  // namespace emails
