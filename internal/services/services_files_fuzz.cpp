// A part's file name is the sender's text: whatever it is, the proposed
// name is one harmless path element of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/services/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = services::SafeBaseName(in);
  if (out.size() > 255 || out.find_first_of("/\\") != std::string::npos || out.starts_with('.')) std::abort();
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  // Idempotent: a safe name stays as it is.
  if (services::SafeBaseName(out) != out) std::abort();
  (void)services::ParseMimeTypes(in);
  return 0;
}
