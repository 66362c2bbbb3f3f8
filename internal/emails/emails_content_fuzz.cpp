// Arbitrary bytes through the sanitiser policies (with the cost estimate
// before each parse), the excerpt and the transfer decoders. Beyond not crashing, the trusted HTML must hold
// nothing outside its policy however a browser parses it, the stripped text
// no markup, and the excerpt at most its byte limit of valid UTF-8. The
// first byte picks the unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include <glib.h>

#include "internal/emails/decode.h"
#include "internal/emails/excerpt.h"
#include "internal/emails/sanitize.h"
#include "internal/emails/sanitize_check.h"

namespace {

const emails::HTMLPolicy& UGC() {
  static const emails::HTMLPolicy p = emails::HTMLPolicy::UserContent();
  return p;
}
const emails::HTMLPolicy& Strip() {
  static const emails::HTMLPolicy p = emails::HTMLPolicy::StripTags();
  return p;
}

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // The display path: a fragment sanitised, a whole document left alone.
      auto out = UGC().SanitizeFragment(in);
      if (!out || !*out) return 0;
      auto bad = emails::PolicyViolations(UGC(), **out);
      if (!bad.empty()) Fail("outside the policy", bad.front() + " in " + **out);
      break;
    }
    case 1: {
      auto text = Strip().Sanitize(in);
      if (!text) return 0;
      if (text->find('<') != std::string::npos) Fail("markup in stripped text", *text);
      const std::string excerpt = emails::Excerpt(*text);
      if (excerpt.size() > emails::kExcerptMaxBytes) Fail("excerpt too long", excerpt);
      if (!g_utf8_validate(excerpt.data(), gssize(excerpt.size()), nullptr)) Fail("excerpt not UTF-8", excerpt);
      break;
    }
    case 2: {
      auto d = emails::DecodeBase64(in);
      auto again = emails::DecodeBase64(emails::EncodeBase64(d.bytes, true));
      if (again.err || again.bytes != d.bytes) Fail("base64 round trip", in);
      break;
    }
    case 3: {
      auto d = emails::DecodeQuotedPrintable(in);
      if (d.bytes.size() > in.size()) Fail("quoted-printable grew", in);
      break;
    }
  }
  return 0;
}
