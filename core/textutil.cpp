/*
 * Implements the ASCII case mapping, folding comparison, trimming and UTF-8 encoding helpers, each
 * working byte by byte.
 */
#include "core/textutil.h"

namespace textutil {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Case mapping is one byte to one byte, so differing lengths can never compare equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  // Covers a string made only of cutset bytes and the empty string; an empty cutset makes b zero
  // and returns s whole.
  if (b == std::string_view::npos) return {};
  // E.g. "<<a@b>>" with cutset "<>": b = 2 and the last kept index is 4, giving substr(2, 3) =
  // "a@b".
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

void AppendUTF8(std::string& out, char32_t cp) {
  // The byte count follows the range: below 0x80 one byte, then two, three and four. E.g. 0xFC
  // gives 0xC0|3 = 0xC3 and 0x80|0x3C = 0xBC.
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace textutil
