// Parses arbitrary text as a number set; a parsed set must print as text
// that parses back to the same set, and must satisfy the set's invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imap/internal/imapnum/imapnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = imapnum::ParseSet(text);
  if (!set) return 0;
  const auto& rs = set->Ranges();
  for (size_t i = 0; i < rs.size(); ++i) {
    const auto& r = rs[i];
    bool normal = (r.Start != 0 && r.Stop != 0 && r.Start <= r.Stop) || r.Stop == 0;
    if (!normal || (r.Start == 0 && r.Stop != 0)) abort();
    if (r.Stop == 0 && i + 1 != rs.size()) abort();
    if (i > 0) {
      // Sorted, disjoint and not adjacent.
      uint64_t prev_stop = rs[i - 1].Stop;
      if (r.Start != 0 && uint64_t(r.Start) <= prev_stop + 1) abort();
    }
  }
  auto again = imapnum::ParseSet(set->String());
  if (!again || !(*again == *set)) abort();
  uint64_t count = 0;
  if (set->Count(&count) && count <= 4096) {
    auto nums = set->Nums();
    if (!nums || nums->size() != count) abort();
    for (uint32_t n : *nums) {
      if (!set->Contains(n)) abort();
    }
  }
  return 0;
}
