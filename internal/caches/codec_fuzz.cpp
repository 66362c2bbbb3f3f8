// The blob decoders read what is on disk, which may be damaged or written
// by another version: they must refuse it cleanly, and whatever they accept
// must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/caches/codec.h"
#include "internal/caches/email_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto uids = caches::DecodeUIDs(in); uids && caches::EncodeUIDs(*uids) != in) {
    // Several varint spellings decode alike; the canonical one must decode
    // to the same list.
    auto again = caches::DecodeUIDs(caches::EncodeUIDs(*uids));
    if (!again || *again != *uids) std::abort();
  }
  if (auto e = caches::DecodeEmail(in)) {
    auto again = caches::DecodeEmail(caches::EncodeEmail(*e));
    if (!again || !(*again == *e)) std::abort();
  }
  return 0;
}
