// Header blocks come from the server: parsing any bytes must end in a
// header or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/emails/content/mimeheader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = emails::ParseMIMEHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (h) (void)h->Values("References");
  return 0;
}
