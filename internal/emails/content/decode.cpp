/*
 * Decodes quoted-printable text into a buffer sized to the input. The output can never outgrow the
 * input, because escapes shrink three bytes to one and every other kept byte is copied once. Two
 * constexpr byte tables drive the scan: one maps hex digits to their values, the other marks bytes
 * that are copied unchanged, while blanks and "=" take slower paths. On the first bad byte the
 * decoder sets an error and returns what it wrote so far, trimmed to length.
 */
#include "internal/emails/content/decode.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace emails {
namespace {

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  // Every byte not set below stays -1, so a negative result means "not a hex digit".
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = int8_t(c);
  for (int c = 0; c < 6; ++c) t['A' + c] = t['a' + c] = int8_t(10 + c);
  return t;
}
constexpr auto kHex = MakeHexTable();

int HexValue(char c) { return kHex[uint8_t(c)]; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that quoted-printable copies as they stand: printable ASCII but
// "=", line-break characters, and 8-bit bytes (see DecodeQuotedPrintable).
constexpr std::array<bool, 256> MakeQPLiteral() {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = c != '=';
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['\r'] = true;
  t['\n'] = true;
  return t;
}
constexpr auto kQPLiteral = MakeQPLiteral();

}  // namespace

Decoded DecodeQuotedPrintable(std::string_view in) {
  Decoded out;
  out.bytes.resize(in.size());
  char* o = out.bytes.data();
  auto finish = [&]() -> Decoded& {
    out.bytes.resize(size_t(o - out.bytes.data()));
    return out;
  };
  const size_t len = in.size();
  size_t i = 0;
  while (i < len) {
    // Runs between escapes are short: copy while scanning.
    while (i < len && kQPLiteral[uint8_t(in[i])]) *o++ = in[i++];
    if (i == len) break;
    size_t j;

    const char c = in[i];
    if (c == '=') {
      if (i + 2 < len) {
        const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
        // A -1 from either digit makes the OR negative, so one test checks both digits.
        if ((hi | lo) >= 0) {
          *o++ = char(hi << 4 | lo);
          i += 3;
          continue;
        }
      }
      // Soft line break: "=", optional blanks, then the line end (or the end).
      j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      // Input that ends in "=" and optional blanks is taken as a soft break, so "end=" decodes to
      // "end".
      if (j == len) break;
      if (in[j] == '\n') {
        i = j + 1;
        continue;
      }
      if (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n')) {
        i = j + 2;
        continue;
      }
      // An "=", then one hex digit, then the end of input (as in "abc=4") is reported as a cut
      // escape rather than an invalid one.
      if (j == i + 1 && i + 2 >= len && HexValue(in[i + 1]) >= 0) {
        out.err = util::Error::Format("quoted-printable: escape cut short at offset {}", i);
      } else {
        out.err = util::Error::Format("quoted-printable: invalid escape {} at offset {}",
                                      util::Quote(in.substr(i, 3)), i);
      }
      return finish();
    }
    if (IsBlank(c)) {
      // Blanks at a line's end were added in transport: drop them.
      j = i + 1;
      while (j < len && IsBlank(in[j])) ++j;
      // A lone CR that ends the input also counts as a line end here, so the blanks before it are
      // dropped.
      if (!(j == len || in[j] == '\n' || (in[j] == '\r' && (j + 1 == len || in[j + 1] == '\n')))) {
        std::memcpy(o, in.data() + i, j - i);
        o += j - i;
      }
      i = j;
      continue;
    }
    out.err = util::Error::Format("quoted-printable: invalid control byte 0x{:02x} at offset {}", uint8_t(c), i);
    return finish();
  }
  return finish();
}

}  // namespace emails
