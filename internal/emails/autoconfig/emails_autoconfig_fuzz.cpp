// Autoconfiguration documents come from remote servers: reading any bytes
// must end in settings or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/emails/autoconfig/autoconfig_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = emails::decodeAutoconf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc) (void)emails::parseAutoconf(*doc);
  return 0;
}
