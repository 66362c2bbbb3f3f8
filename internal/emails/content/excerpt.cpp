/*
 * Builds a message's preview text by decoding the input one UTF-8 character at a time, classifying
 * each by an ASCII table or by GLib's Unicode category, copying kept characters' original bytes,
 * and collapsing each white-space run into one separator. The loop stops just past
 * kExcerptMaxBytes, then the result is cut back to the limit and TrimBrokenTail removes any
 * partial character left at the end. Malformed bytes decode to U+FFFD one byte at a time and are
 * dropped like other symbols.
 */
#include "internal/emails/content/excerpt.h"

#include <array>
#include <cstdint>

#include <glib.h>

namespace emails {
namespace {

enum class Kind : uint8_t { Drop, Keep, Space };

// Every entry starts as Drop, the first enumerator, so controls and ASCII symbols stay Drop unless
// listed below.
constexpr std::array<Kind, 128> MakeASCIIKinds() {
  std::array<Kind, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) t[c] = Kind::Keep;
  }
  // ASCII punctuation of Unicode category P; $ + < = > ^ ` | ~ are symbols.
  for (char c : std::string_view("!\"#%&'()*,-./:;?@[\\]_{}")) t[uint8_t(c)] = Kind::Keep;
  for (char c : std::string_view("\t\n\v\f\r ")) t[uint8_t(c)] = Kind::Space;
  return t;
}
constexpr auto kASCII = MakeASCIIKinds();

// The Unicode White_Space property beyond ASCII.
bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

Kind KindOf(char32_t r) {
  // Code points below 0x80 index the table directly.
  if (r < 0x80) return kASCII[r];
  if (IsUnicodeSpace(r)) return Kind::Space;
  // Only letters, numbers and punctuation are kept; symbols (emoji, U+FFFD), marks and controls
  // fall to Drop.
  switch (g_unichar_type(gunichar(r))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
      return Kind::Keep;
    default:
      return Kind::Drop;
  }
}

// Decodes one UTF-8 character at s[i]; a malformed sequence yields U+FFFD
// and a length of 1, so every byte is consumed exactly once.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  // At least 1, since the caller only passes i below s.size(); cont() checks the rest against it.
  const size_t left = s.size() - i;
  const uint8_t c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, so it yields U+FFFD with
    // length 1 and the two 0x80 bytes each become U+FFFD next.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *len = 3;
      return r;
    }
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                 (b(3) & 0x3F);
    // Lead F4 with a high second byte gives values past U+10FFFF, which are refused here.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *len = 4;
      return r;
    }
  }
  return 0xFFFD;
}

// Drops a character that the byte cut left incomplete at the end.
void TrimBrokenTail(std::string& s) {
  size_t n = s.size();
  size_t start = n;
  while (start > 0 && n - start < 4 && (uint8_t(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const uint8_t lead = uint8_t(s[start - 1]);
  size_t want = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Example: 255 'a' then C3 A9 is cut to 256 bytes ending in C3; the lead C3 wants 2 bytes but 1
  // remains, so the string shrinks to 255.
  if (n - (start - 1) < want) s.resize(start - 1);
}

}  // namespace

std::string Excerpt(std::string_view text) {
  std::string out;
  // Room for the overrun: the loop may add one whole character (up to 4 bytes) or a separator
  // after passing the limit.
  out.reserve(kExcerptMaxBytes + 8);
  bool in_space = false;
  for (size_t i = 0; i < text.size() && out.size() <= kExcerptMaxBytes;) {
    size_t len;
    char32_t r = DecodeRune(text, i, &len);
    switch (KindOf(r)) {
      case Kind::Keep:
        out.append(text.substr(i, len));
        in_space = false;
        break;
      case Kind::Space:
        // The separator is chosen by the run's first character, so "\r\n" gives " " while "\n"
        // gives ". "; nothing is written before the first kept character.
        if (!in_space && !out.empty()) out.append(r == '\n' ? ". " : " ");
        in_space = true;
        break;
      case Kind::Drop:
        break;
    }
    i += len;
  }
  if (out.size() > kExcerptMaxBytes) {
    out.resize(kExcerptMaxBytes);
    TrimBrokenTail(out);
  }
  return out;
}

}  // namespace emails
