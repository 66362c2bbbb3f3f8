// The device identifier: 16 characters naming this installation, made once
// per configuration directory and kept in its file "device-id". It prefixes
// the user names of the credential-store entries.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace services {

inline constexpr std::string_view kDeviceIDFile = "device-id";

// Ten bytes in unpadded base32 with the extended-hex alphabet (RFC 4648).
std::string EncodeDeviceID(const std::array<uint8_t, 10>& bytes);
// A new identifier from the secure random source.
util::Result<std::string> NewDeviceID();

// Reads "device-id" in dir and uses its whole content unchanged. A missing
// or empty file gets a new identifier (file mode 0600, written by temporary
// file and rename); when that write fails the new identifier serves this
// run only. A file that exists but cannot be read is not overwritten: the
// credential entries its identifier names would be lost for good. Only a
// failing random source is an error.
util::Result<std::string> LoadOrCreateDeviceID(const util::Logger& log, const std::string& dir);

}  // namespace services
