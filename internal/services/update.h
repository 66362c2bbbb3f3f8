// The steps of a self-update that need no service state: checking the
// maker's Ed25519 signature and the SHA-256 digest of a downloaded
// executable, and putting it in place of the running one in one rename.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace services {

// The update signing key given at build time (MORVANE_UPDATE_PUBLIC_KEY, 64
// hexadecimal digits); empty when none was.
std::string_view BuiltInUpdatePublicKey();

// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);

// Checks the detached Ed25519 signature (64 bytes, in base64) of data
// against the public key (32 bytes in hexadecimal).
util::Status VerifyUpdateSignature(std::string_view publicKeyHex, std::string_view data, std::string_view signatureB64);

// Writes data to a new file beside executable (mode 0755, synced) and
// renames it over executable; the old file stays at "<executable>.old" until
// the new one is in place. Nothing but the ".old" link is left behind on
// failure, and the executable's path always holds a whole program.
util::Status ReplaceExecutable(const std::string& executable, std::string_view data);

}  // namespace services
