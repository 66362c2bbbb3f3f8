// Arbitrary bytes through the sanitiser policies (with the cost estimate
// before each parse), the excerpt, the transfer decoders and the charset
// step. Beyond not crashing, the trusted HTML must hold
// nothing outside its policy however a browser parses it, the stripped text
// no markup, and the excerpt at most its byte limit of valid UTF-8. The
// first byte picks the unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include <glib.h>

#include "internal/emails/content/charset.h"
#include "internal/emails/content/decode.h"
#include "internal/emails/content/excerpt.h"
#include "internal/emails/content/sanitize.h"
#include "internal/emails/content/sanitize_check.h"
#include "internal/emails/content/text_bounds.h"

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
  switch (data[0] % 6) {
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
    case 4: {
      // Text bounds: the cap only drops marks, and what it keeps is capped.
      const auto capped = emails::CapCombiningMarks(in);
      const std::string_view kept = capped ? std::string_view(*capped) : in;
      if (kept.size() > in.size() || (capped && kept.size() == in.size())) Fail("marks cap grew", in);
      if (capped && emails::CapCombiningMarks(kept)) Fail("marks cap not idempotent", in);
      emails::BidiRuns all, some;
      all.Feed(in);
      const uint64_t max = all.cost() / 2;
      const size_t taken = some.FeedUpTo(in, max);
      if (taken > in.size() || some.cost() > max || (all.cost() > max && taken == in.size())) Fail("bidi bound", in);
      break;
    }
    case 5: {
      // The next byte picks the part's type and declared charset; the text
      // must come out valid UTF-8, and HTML declaring no other charset.
      if (in.empty()) return 0;
      static constexpr const char* kCharsets[] = {"",          "us-ascii", "utf-8",       "windows-1252",
                                                  "shift_jis", "iso-2022-jp", "gb18030", "x-made-up"};
      types::BodyPart part;
      part.Type = in[0] & 1 ? "text/html" : "text/plain";
      part.Charset = kCharsets[(uint8_t(in[0]) >> 1) % std::size(kCharsets)];
      const std::string text = emails::textToUTF8(util::Ctx(), part, std::string(in.substr(1)));
      // g_utf8_validate stops at NUL, which is text here like any other byte.
      for (size_t at = 0; at <= text.size();) {
        size_t nul = std::min(text.find('\0', at), text.size());
        if (!g_utf8_validate(text.data() + at, gssize(nul - at), nullptr)) Fail("text not UTF-8", text);
        at = nul + 1;
      }
      if (part.Type == "text/html") {
        const std::string declared = emails::htmlDeclaredCharset(text);
        if (!declared.empty() && declared != "UTF-8") Fail("still declares another charset", text);
      }
      break;
    }
  }
  return 0;
}
