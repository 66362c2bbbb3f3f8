// Byte-level text helpers that protocol and header code needs in many
// places: ASCII-only case mapping (protocol words, header names and charset
// labels are case-insensitive only in the ASCII range, whatever the locale)
// UTF-8 encoding of one code point, and trimming.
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

// The blanks each grammar trims differ, so the set is named at the call.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";  // C isspace, Go's TrimSpace on ASCII
inline constexpr std::string_view kBlanks = " \t";                 // HTTP OWS, MIME WSP

// s without the leading and trailing bytes that are in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

// Appends the UTF-8 bytes of cp, which must be a Unicode scalar value.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace textutil
