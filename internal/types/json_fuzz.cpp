// Decodes arbitrary text as the records the page and the settings file send
// in; whatever decodes must encode to text that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/types/email.h"
#include "internal/types/errors.h"
#include "internal/types/settings.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto v = types::ParseJSON<T>(text);
  if (!v) return;
  std::string once = types::ToJSONText(*v);
  auto again = types::ParseJSON<T>(once);
  if (!again || types::ToJSONText(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<types::Settings>(text);
  RoundTrip<types::Email>(text);
  RoundTrip<types::AccountSettingsError>(text);
  if (auto d = types::ParseRFC3339(text)) {
    auto back = types::ParseRFC3339(types::FormatRFC3339Nano(*d));
    if (!back || back->Time != d->Time) std::abort();
  }
  return 0;
}
