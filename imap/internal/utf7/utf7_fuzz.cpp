// Decodes arbitrary bytes as a modified UTF-7 mailbox name; whatever decodes
// must encode to a form that decodes back to the same name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imap/internal/utf7/utf7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto name = utf7::Decode(wire);
  if (!name) {
    if (!name.error().Is(utf7::ErrInvalidUTF7()) && !name.error().Is(utf7::ErrInvalidUTF8())) abort();
    return 0;
  }
  auto back = utf7::Decode(utf7::Encode(*name));
  if (!back || *back != *name) abort();
  (void)utf7::Escape(wire);
  return 0;
}
