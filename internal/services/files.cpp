/*
 * Turns names and extensions that come from outside into safe values. SafeBaseName walks a name
 * one UTF-8 character at a time with NextRune and keeps only whole, valid, visible characters of
 * its last path element. ParseMimeTypes reads mime.types text into a map from extension to media
 * type. TypeByExtension builds its table once, with those parsed entries laid over a built-in
 * list, and then looks up lower-cased extensions in it.
 */
#include "internal/services/files.h"

#include <fstream>
#include <sstream>

#include "core/textutil.h"

namespace services {

namespace {

// Marks that reorder how a name is shown ("invoice\u202Efdp.exe" reads as
// "invoiceexe.pdf").
bool IsBidiControl(char32_t c) {
  // Covers the Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and
  // overrides U+202A to U+202E, and the isolates U+2066 to U+2069.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// C0 controls, DEL and the C1 range, so "\xc2\x85" (U+0085) is dropped as well.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The next code point of s at i, or none for an invalid sequence (which is
// then skipped a byte at a time).
bool NextRune(std::string_view s, size_t& i, char32_t& out, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t c;
  char32_t min;
  if (b < 0x80) {
    // min is the smallest value that needs this many bytes, so overlong forms can be rejected
    // below.
    len = 1, c = b, min = 0;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    len = 1;
    return false;
  }
  // A sequence cut off by the end of the string is invalid rather than read past the end.
  if (i + len > s.size()) {
    len = 1;
    return false;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return false;
    }
    // Each continuation byte adds six bits: "\xc3\xa9" gives (0x03 << 6) | 0x29 = 0xE9, that is
    // 'é'.
    c = (c << 6) | (cb & 0x3F);
  }
  // Rejects overlong forms ("\xc0\xaf" decodes to 0x2F, which is below 0x80), values past U+10FFFF
  // and UTF-16 surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    len = 1;
    return false;
  }
  out = c;
  return true;
}

}  // namespace

std::string SafeBaseName(std::string_view name) {
  // Both separators count, so "C:\\Users\\x\\evil.exe" keeps only "evil.exe", and "dir/" leaves
  // nothing.
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    size_t len = 1;
    const bool ok = NextRune(name, i, c, len);
    const std::string_view bytes = name.substr(i, len);
    i += len;
    // Dropped bytes do not count toward the 255-byte limit.
    if (!ok || IsControl(c) || IsBidiControl(c)) continue;
    // Dots are dropped only while nothing has been kept: in ". .x" the space is kept first, so the
    // later dot stays and the result is " .x".
    if (c == '.' && out.empty()) continue;
    // A character that would go past 255 bytes ends the name: 254 'a' followed by the two-byte 'é'
    // makes 256, so 'é' is cut off.
    if (out.size() + bytes.size() > 255) break;  // whole characters only
    out.append(bytes);
  }
  return out;
}

std::map<std::string, std::string> ParseMimeTypes(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // Everything from '#' onward is dropped, including a trailing comment.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // A line whose first field has no '/' is skipped; a type with no extensions adds nothing.
    if (!(fields >> type) || type.find('/') == std::string::npos) continue;
    while (fields >> ext) out["." + textutil::ToLowerASCII(ext)] = type;
  }
  return out;
}

std::string TypeByExtension(std::string_view ext) {
  // Built once, on first use; changes to the system file later in the process are not seen.
  static const std::map<std::string, std::string> types = [] {
    // Common types in case the system's list is missing; it overrides them.
    std::map<std::string, std::string> m = {
        {".avif", "image/avif"},      {".css", "text/css"}, {".gif", "image/gif"},
        {".htm", "text/html"}, {".html", "text/html"}, {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},       {".js", "text/javascript"}, {".json", "application/json"},
        {".mjs", "text/javascript"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".svg", "image/svg+xml"},    {".wasm", "application/wasm"}, {".webp", "image/webp"},
        {".xml", "text/xml"},
    };
    std::ifstream f{std::string(kSystemMimeTypes)};
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      // An entry from the system list replaces a built-in one for the same extension.
      for (auto& [k, v] : ParseMimeTypes(ss.str())) m[k] = v;
    }
    return m;
  }();
  if (ext.empty()) return "";
  // The lookup key is lower-cased, so ".PNG" finds ".png".
  auto it = types.find(textutil::ToLowerASCII(ext));
  return it == types.end() ? "" : it->second;
}

}  // namespace services
