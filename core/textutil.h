// Byte-level text helpers that protocol and header code needs in many
// places: ASCII-only case mapping (protocol words, header names and charset
// labels are case-insensitive only in the ASCII range, whatever the locale)
// and UTF-8 encoding of one code point.
#pragma once

#include <string>
#include <string_view>

namespace textutil {

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Whether a and b are equal but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Appends the UTF-8 bytes of cp, which must be a Unicode scalar value.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace textutil
